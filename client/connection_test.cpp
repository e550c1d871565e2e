// A connection over a transport that the test controls, for what a real socket will not do on
// demand: a PINGREQ whose write fails while reads still just wait.
#include "connection.h"

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tasks.h"

namespace mqtt {
namespace {

using namespace std::chrono_literals;

// Reads find nothing until close(); every write fails, and is counted.
class DeafTransport : public Transport {
 public:
  DeafTransport() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~DeafTransport() override { ::close(fd_); }

  Result<size_t> read(char*, size_t) override { return Error(kClosed); }
  std::optional<Error> write(std::string_view) override { return failWrite(); }
  void setReadDeadline(std::optional<Clock::time_point>) override {}
  void setWriteDeadline(std::optional<Clock::time_point>) override {}
  void close() override {
    closed_ = true;
    const uint64_t one = 1;
    // Makes the descriptor readable, so a loop polling it wakes and finds the close.
    (void)!::write(fd_, &one, sizeof one);
  }
  int descriptor() const override { return fd_; }
  Progress readNow(char*, size_t) override {
    Progress p;
    if (closed_) {
      p.error = Error(kClosed);
    } else {
      p.wait = Wait::kReadable;
    }
    return p;
  }
  Progress writeNow(std::string_view) override {
    Progress p;
    p.error = failWrite();
    return p;
  }
  int writes() const { return writes_.load(); }

 private:
  static constexpr const char* kClosed = "read tcp a->b: use of closed network connection";
  Error failWrite() {
    ++writes_;
    return Error("write tcp a->b: write: broken pipe");
  }
  const int fd_;
  std::atomic<bool> closed_{false};
  std::atomic<int> writes_{0};
};

class RecordingOwner : public ConnectionOwner {
 public:
  bool startTask(std::function<void()> body) override { return tasks_.spawn(std::move(body)); }
  void handleAck(Connection&, const Packet&) override {}
  Recipient recipient() override { return {noHandler_, nullptr}; }
  void tick(Clock::time_point) override {}
  void connectionLost(Connection& from, const Error& reason) override {
    {
      std::lock_guard lock(mu_);
      losses_.push_back({reason.text(), Clock::now()});
    }
    cv_.notify_all();
    from.stop();
  }
  std::optional<std::pair<std::string, Clock::time_point>> waitLoss(Clock::duration timeout) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&] { return !losses_.empty(); })) return std::nullopt;
    return losses_.front();
  }
  size_t lossCount() {
    std::lock_guard lock(mu_);
    return losses_.size();
  }

 private:
  const MessageHandler noHandler_;
  TaskGroup tasks_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, Clock::time_point>> losses_;
};

// A failed PINGREQ write is not a loss of its own: the missing PINGRESP is, one ping timeout
// later, and it is reported once.
TEST(ConnectionKeepAlive, FailedPingWriteIsCaughtByThePingTimeout) {
  RecordingOwner owner;
  Store store;
  auto transport = std::make_unique<DeafTransport>();
  DeafTransport* deaf = transport.get();
  ConnectionTiming timing;
  timing.keepAliveSeconds = 1;
  timing.checkInterval = 50ms;
  timing.pingTimeout = 300ms;
  Connection conn(owner, store, std::move(transport), Decoder(), timing);
  const auto start = Clock::now();
  ASSERT_FALSE(conn.start());
  std::thread loop([&] { conn.runLoop(); });

  auto loss = owner.waitLoss(5s);
  ASSERT_TRUE(loss.has_value()) << "no loss reported";
  EXPECT_EQ(loss->first, "pingresp not received, disconnecting");
  EXPECT_GE(deaf->writes(), 1) << "no PINGREQ was attempted";
  // Keep Alive, then the ping timeout, each measured on the 50 ms ticks.
  EXPECT_GE(loss->second - start, 1300ms);
  EXPECT_LT(loss->second - start, 3s);
  conn.stop();
  loop.join();
  conn.join();
  EXPECT_EQ(owner.lossCount(), 1u);
}

}  // namespace
}  // namespace mqtt
