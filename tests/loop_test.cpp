// Integration tests of a connection whose broker or handler stops taking part: a broker that
// floods QoS 1 messages and never reads what the client sends, and a message handler that
// blocks. In both the keep-alive must still run, its ping timeout declare the loss, and the
// reconnection follow, with no task left blocked. Timers are shortened through ClientSettings;
// every wait is bounded.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client.h"
#include "codec.h"
#include "fake_broker.h"
#include "rig.h"

namespace mqtt {
namespace {

using namespace std::chrono_literals;
using test::destroyWithin;
using test::kTopic;
using test::kWait;
using test::ms;
using test::Recorder;
constexpr auto kKeepAlive = test::kFastKeepAlive;
constexpr auto kPingTimeout = test::kFastPingTimeout;
constexpr auto kCheck = test::kCheckInterval;

// Pings from the start. The handshakes get a second: the broker's one thread may still be
// winding the flood down when the client dials again.
ClientSettings loopSettings(uint16_t port, Recorder& recorder) {
  ClientSettings s = test::fastSettings(port, recorder);
  test::useFastKeepAlive(s);
  s.connectTimeout = 1s;
  s.dialTimeout = 1s;
  return s;
}

// Caps the send buffer of this process's sockets connected to 127.0.0.1:`port`, so that what
// the peer never reads piles up after kilobytes rather than the megabytes the kernel would
// otherwise let a loopback socket grow to. Gives how many sockets it found.
int shrinkSendBuffers(uint16_t port) {
  int found = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      const int fd = std::atoi(e->d_name);
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 ||
          peer.sin_family != AF_INET || ntohs(peer.sin_port) != port) {
        continue;
      }
      const int small = 1;  // the kernel raises it to its minimum
      if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small) == 0) ++found;
    }
    ::closedir(d);
  }
  return found;
}

// A broker on 127.0.0.1 whose first connection stops reading after the CONNACK (or after the
// SUBSCRIBE) and floods QoS 1 messages until the client goes, so the PUBACKs pile up in the
// client's socket. The smallest buffers on both sides make that happen after a thousand or so:
// with larger ones the kernel, merging the tiny segments it holds, keeps taking a few more for
// seconds, and the connection rightly counts as alive while it does.
// Later connections get a CONNACK, and PINGRESP for every PINGREQ.
// Thread rule: construct and destroy on the test's thread; the queries from any thread.
class DeafFloodBroker {
 public:
  explicit DeafFloodBroker(bool readSubscribeFirst) : readSubscribeFirst_(readSubscribeFirst) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int small = 1;  // the kernel raises it to its minimum
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // Set on the listener, so the accepted socket starts with it and advertises a small window.
    if (fd_ < 0 || ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small) != 0 ||
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot listen: " << std::strerror(errno);
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~DeafFloodBroker() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  uint16_t port() const { return port_; }
  int connections() const { return accepted_.load(); }
  long flooded() const { return flooded_.load(); }
  bool waitConnections(int n, Clock::duration t) const {
    const auto until = Clock::now() + t;
    while (accepted_.load() < n && Clock::now() < until) std::this_thread::sleep_for(5ms);
    return accepted_.load() >= n;
  }

 private:
  static constexpr auto kLimit = 20s;  // no connection is served for longer than this

  // Waits for `events` on `fd`, 50 ms at a time: false when the broker stops or its time is up,
  // or, while flooding, once the client has dialled again. A client that has given up its
  // first connection need not make the kernel end it for the flood to end: the close of a
  // socket whose peer's window is shut may leave that peer writing until its time is up.
  bool ready(int fd, short events, Clock::time_point until, bool endOnNewConnection = false) {
    pollfd p[2] = {{fd, events, 0}, {fd_, POLLIN, 0}};
    while (!stop_ && Clock::now() < until) {
      if (::poll(p, endOnNewConnection ? 2 : 1, 50) > 0) return !(p[1].revents & POLLIN);
    }
    return false;
  }

  // Reads until a packet of `type` has come; false when the peer or the time gives out.
  bool readUntil(int fd, Decoder& d, PacketType type, Clock::time_point until) {
    Packet p;
    std::optional<Error> err;
    for (;;) {
      Decoder::Status st;
      while ((st = d.next(p, err)) == Decoder::Status::kPacket) {
        if (typeOf(p) == type) return true;
      }
      if (st == Decoder::Status::kError || !ready(fd, POLLIN, until)) return false;
      char* room = d.prepare(4096);
      ssize_t n = ::recv(fd, room, 4096, 0);
      d.commit(n > 0 ? static_cast<size_t>(n) : 0);
      if (n <= 0) return false;
    }
  }

  // Writes all of `bytes`; false once the peer has gone or the time is up.
  bool sendAll(int fd, const std::string& bytes, Clock::time_point until,
               bool endOnNewConnection = false) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        sent += static_cast<size_t>(n);
      } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        return false;
      } else if (!ready(fd, POLLOUT, until, endOnNewConnection)) {
        return false;
      }
    }
    return true;
  }

  void flood(int fd, Clock::time_point until) {
    Decoder d;
    if (!readUntil(fd, d, PacketType::kConnect, until)) return;
    if (!sendAll(fd, encode(ConnackPacket{false, 0}), until)) return;
    if (readSubscribeFirst_ && !readUntil(fd, d, PacketType::kSubscribe, until)) return;
    // From here on nothing is read.
    for (uint32_t i = 0; !stop_; ++i) {
      const auto id = static_cast<uint16_t>(i % 65535 + 1);
      PublishPacket p{false, 1, false, kTopic, id, "flood " + std::to_string(i)};
      if (!sendAll(fd, encode(p), until, true)) return;
      ++flooded_;
    }
  }

  void serve(int fd, Clock::time_point until) {
    Decoder d;
    if (!readUntil(fd, d, PacketType::kConnect, until)) return;
    if (!sendAll(fd, encode(ConnackPacket{false, 0}), until)) return;
    while (readUntil(fd, d, PacketType::kPingreq, until)) {
      if (!sendAll(fd, encode(EmptyPacket{PacketType::kPingresp}), until)) return;
    }
  }

  void run() {
    while (!stop_) {
      if (!ready(fd_, POLLIN, Clock::now() + kLimit)) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      const auto until = Clock::now() + kLimit;
      if (accepted_++ == 0) {
        flood(c, until);
      } else {
        serve(c, until);
      }
      ::close(c);
    }
  }

  const bool readSubscribeFirst_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::atomic<long> flooded_{0};
};

// The client's PUBACKs fill its socket and its send queue, so delivery waits for room and the
// loop stops reading; only its timers still run. The ping timeout must declare the loss all
// the same, a subscription waiting for its SUBACK must still time out, and the reconnection
// must follow.
TEST(StuckBroker, FloodWithoutReadingEndsInThePingTimeoutAndAReconnection) {
  struct Row {
    const char* name;
    bool subscribeFirst;
  };
  const Row rows[] = {{"flood right after CONNACK", false},
                      {"flood after a SUBSCRIBE that gets no SUBACK", true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    DeafFloodBroker broker(row.subscribeFirst);
    Recorder events;
    ClientSettings s = loopSettings(broker.port(), events);
    s.subackTimeout = 300ms;
    auto client = std::make_unique<Client>(s);
    ASSERT_TRUE(client->connect().waitFor(kWait));
    const auto connectedAt = Clock::now();
    ASSERT_EQ(shrinkSendBuffers(broker.port()), 1);
    std::optional<Token> sub;
    if (row.subscribeFirst) sub = client->subscribe(kTopic, 1);

    auto lost = events.waitFor("lost: ", kKeepAlive + kPingTimeout + kWait);
    ASSERT_TRUE(lost.has_value()) << "no loss reported; flooded " << broker.flooded() << "\n"
                                  << events.count("message: ") << " messages seen";
    EXPECT_EQ(lost->what, "lost: pingresp not received, disconnecting");
    // The ping falls due one Keep Alive after the last packet written in full or the last one
    // processed, whichever is older, and the loss one ping timeout, plus at most a check
    // interval, after that. The PUBACKs stop going out when the kernel stops taking them (it may
    // let a few more through for a moment, which rightly keeps the connection alive that long),
    // while messages may still be handled for a while, their PUBACKs queued behind. So the loss
    // comes no earlier than that after the connection began, and the freeze, the longest
    // silence between handler returns (and the loss line), is bounded above.
    std::vector<Clock::time_point> returns;
    for (const Recorder::Entry& e : events.log()) {
      if (e.what.rfind("returned: ", 0) == 0 && e.at <= lost->at) returns.push_back(e.at);
    }
    EXPECT_GE(lost->at - connectedAt, kKeepAlive + kPingTimeout - kCheck)
        << ms(lost->at - connectedAt).count() << " ms";
    Clock::time_point previous = connectedAt;
    Clock::duration frozen{0};
    for (Clock::time_point at : returns) {
      frozen = std::max(frozen, at - previous);
      previous = at;
    }
    frozen = std::max(frozen, lost->at - previous);
    EXPECT_LE(frozen, kKeepAlive + kPingTimeout + kCheck + 300ms) << ms(frozen).count() << " ms";
    EXPECT_GT(broker.flooded(), 1000) << "the flood never filled the buffers";
    if (sub) {
      ASSERT_TRUE(sub->waitFor(kWait));
      auto err = sub->error();
      EXPECT_EQ(err ? err->text() : "(no error)", "subscribe timed out waiting for SUBACK");
    }

    EXPECT_TRUE(events.waitCount("connect", 2)) << events.dump();
    EXPECT_TRUE(broker.waitConnections(2, kWait));
    client->disconnect(250ms);
    EXPECT_TRUE(destroyWithin(client, kWait)) << "a task of the client stayed blocked";
  }
}

// A handler that blocks (a standard output nobody reads) holds back a few packets and then
// stops the processing of everything else, the broker's PINGRESP included: pings still go
// out, the ping timeout declares the loss, and its line comes only once the handler returns.
TEST(StuckHandler, BlockedHandlerLetsThePingTimeoutDeclareTheLoss) {
  constexpr int kSent = 60;
  test::Rig rig;
  test::Gate release;
  rig.broker.addScript([release](test::BrokerSide& s) {
    s.expectConnect();
    s.connack(0);
    for (int i = 1; i <= kSent; ++i) {
      s.publish(
          PublishPacket{false, 1, false, kTopic, static_cast<uint16_t>(i), std::to_string(i)});
    }
    s.waitFor(release, "the blocked handler to be released");
  });
  rig.broker.addScript(test::acceptScript());
  rig.events.messageHook = [release](const Message& m) {
    if (m.payload == "1") release.waitFor(kWait * 2);
  };
  test::useFastKeepAlive(rig.settings);
  ASSERT_TRUE(rig.connect());
  ASSERT_TRUE(rig.events.waitFor("message: 1").has_value());

  ASSERT_TRUE(rig.broker.waitForPackets(PacketType::kPingreq, 1, kKeepAlive + kWait))
      << "no ping went out while the handler was blocked\n"
      << rig.broker.describe();
  // The PINGRESP came but was not processed: the client gives up and closes the socket...
  ASSERT_TRUE(rig.broker.waitForPeerClose(0, kPingTimeout + kWait)) << rig.broker.describe();
  // ...and reports the loss only after the blocked handler has returned.
  EXPECT_FALSE(rig.events.waitFor("lost: ", 200ms).has_value()) << rig.events.dump();
  release.open();
  auto lost = rig.events.waitFor("lost: ");
  ASSERT_TRUE(lost.has_value()) << rig.events.dump();
  EXPECT_EQ(lost->what, "lost: pingresp not received, disconnecting");
  auto returned = rig.events.waitFor("returned: 1");
  ASSERT_TRUE(returned.has_value());
  EXPECT_LE(returned->at, lost->at);
  // Only the few held back were delivered, and none of them was acknowledged early.
  const size_t delivered = rig.events.count("message: ");
  EXPECT_LE(delivered, 10u) << rig.events.dump();
  EXPECT_TRUE(rig.broker.receivedOfType(PacketType::kPuback).empty()) << rig.broker.describe();

  EXPECT_TRUE(rig.events.waitConnects(2)) << rig.events.dump();
  rig.client().disconnect(250ms);
  EXPECT_TRUE(destroyWithin(rig.owned(), kWait)) << "a task of the client stayed blocked";
}

}  // namespace
}  // namespace mqtt
