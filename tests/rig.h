// What the client's integration tests share: a recorder of the client's three handlers,
// settings with every timer short, a bounded destruction, and a rig of a fake broker, the
// recorder and a client made from those settings.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client.h"
#include "clock.h"
#include "fake_broker.h"

// g++ names a sanitizer build by macro, clang by __has_feature.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define MQTT_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define MQTT_TEST_SANITIZED 1
#endif
#endif
#ifndef MQTT_TEST_SANITIZED
#define MQTT_TEST_SANITIZED 0
#endif

namespace mqtt::test {

// Sanitizers keep freed memory back on purpose, and slow everything down.
constexpr bool kSanitized = MQTT_TEST_SANITIZED;

// Long enough never to be reached when the client behaves; a hang fails instead of stalling.
constexpr Clock::duration kWait = std::chrono::seconds(5);

inline const std::string kClientId = "mqtt-smoke-cli";
inline const std::string kTopic = "test/topic";

// The keep-alive of a test that wants pings: one a second, each given 400 ms, checked every
// 100 ms, so that a ping, its timeout and the check that finds it are told apart by time.
constexpr std::chrono::seconds kFastKeepAlive{1};
constexpr Clock::duration kFastPingTimeout = std::chrono::milliseconds(400);
constexpr Clock::duration kCheckInterval = std::chrono::milliseconds(100);

std::chrono::milliseconds ms(Clock::duration d);

// What the client's three handlers saw, in order, each line with its time: "connect",
// "lost: REASON", "message: PAYLOAD" when a message handler starts and "returned: PAYLOAD" when
// it returns. The message hook runs inside the message handler, between those two, so a test
// can hold delivery up.
// Lifetime: declare it before the client, so that it outlives every handler call.
// Thread rule: any thread.
class Recorder {
 public:
  struct Entry {
    std::string what;
    Clock::time_point at;
  };
  struct Delivered {
    std::string topic;
    std::string payload;
    uint8_t qos;
    bool duplicate;
    bool retained;
    uint16_t packetId;
    Clock::time_point returnedAt;
  };

  void attach(ClientSettings& s);
  std::function<void(const Message&)> messageHook;  // set before the client is created

  // The first line that starts with `prefix`, waiting for it, bounded.
  std::optional<Entry> waitFor(const std::string& prefix, Clock::duration t = kWait);
  // Whether `n` lines that start with `prefix` have come within `t`.
  bool waitCount(const std::string& prefix, size_t n, Clock::duration t = kWait);
  bool waitConnects(int n, Clock::duration t = kWait);
  bool waitLosses(size_t n, Clock::duration t = kWait);
  // Whether the handler has returned from `n` messages within `t`.
  bool waitDelivered(size_t n, Clock::duration t = kWait);

  size_t count(const std::string& prefix);
  int connects();
  std::vector<std::string> losses();  // the reasons
  std::vector<Clock::time_point> lossTimes();
  std::vector<Delivered> delivered();
  std::vector<Entry> log();
  // One line per entry, for failure messages.
  std::string dump();
  // Whether a message handler started while another still ran.
  bool overlapped();

 private:
  void add(std::string what, std::optional<Delivered> delivered = std::nullopt);
  size_t countLocked(const std::string& prefix) const;

  std::atomic<int> inHandler_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  // guarded by mu_
  std::vector<Entry> log_;
  std::vector<Delivered> delivered_;
  bool overlapped_ = false;
};

// Settings for a broker on 127.0.0.1:port, with every timer short and the recorder attached.
// The Keep Alive is the real 30 s, so no pings go out unless a test asks for them.
ClientSettings fastSettings(uint16_t port, Recorder& recorder);
// A first reconnection delay long enough that a test can act while the client sits in it.
void useSlowReconnect(ClientSettings& s);
// Pings at kFastKeepAlive, kFastPingTimeout and kCheckInterval.
void useFastKeepAlive(ClientSettings& s);

// Destroys the client on a thread of its own, running `whileDestroying` on this one meanwhile;
// false when the destruction does not end within `limit`. A destructor that hangs is then left
// behind (the client leaked, the thread detached), so the failure is reported instead of
// stalling the whole suite.
bool destroyWithin(std::unique_ptr<Client>& client, Clock::duration limit,
                   const std::function<void()>& whileDestroying = {});

// What a test sets up: a fake broker for the test's scripts, the recorder of a client with
// fast settings (adjust `settings` before the first client() call), and that client. Declared
// in this order, so that the client goes first, then the recorder its handlers write to, then
// the broker it talks to.
// Thread rule: the test's thread.
class Rig {
 public:
  Rig() : settings(fastSettings(broker.port(), events)) {}

  // The client, made from `settings` at the first call.
  Client& client();
  // For a test that destroys the client itself.
  std::unique_ptr<Client>& owned();
  // Connects and waits: fails with the reason and what the broker saw unless connected.
  ::testing::AssertionResult connect();

  FakeBroker broker;
  Recorder events;
  ClientSettings settings;

 private:
  std::unique_ptr<Client> client_;
};

}  // namespace mqtt::test
