// The event loop on a thread of the test's: timers in time order (equal times in adding order),
// posts from other threads run on the loop in their order, quit from anywhere, a watched pipe,
// and the InLoop check. Every wait is bounded.
#include "event_loop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace mqtt {
namespace {

using namespace std::chrono_literals;

// A loop running on its own thread for the length of a test.
class RunningLoop {
 public:
  RunningLoop() {
    auto created = EventLoop::create();
    EXPECT_TRUE(created.ok());
    loop_ = std::move(*created);
    thread_ = std::thread([this] { loop_->run(); });
  }
  ~RunningLoop() {
    loop_->quit();
    thread_.join();
  }
  EventLoop& operator*() { return *loop_; }
  EventLoop* operator->() { return loop_.get(); }
  std::thread::id id() const { return thread_.get_id(); }

  // Runs `f` on the loop and waits for it, bounded.
  bool inLoop(std::function<void()> f) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    loop_->post([f, done] {
      f();
      done->store(true);
    });
    for (int i = 0; i < 2000 && !done->load(); ++i) std::this_thread::sleep_for(1ms);
    return done->load();
  }

 private:
  std::unique_ptr<EventLoop> loop_;
  std::thread thread_;
};

// Collects strings from any thread; waits for a count, bounded.
class Log {
 public:
  void add(std::string s) {
    {
      std::lock_guard lock(mu_);
      lines_.push_back(std::move(s));
    }
    cv_.notify_all();
  }
  bool waitFor(size_t n, Clock::duration t = 5s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, t, [&] { return lines_.size() >= n; });
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

TEST(EventLoop, TimersFireInTimeOrder) {
  Log log;  // before the loop, which may still call into it until it is gone
  RunningLoop loop;
  const auto t0 = Clock::now();
  ASSERT_TRUE(loop.inLoop([&] {
    // Added out of order; two at the same time keep the order they were added in.
    loop->addTimerInLoop(t0 + 60ms, [&] { log.add("60"); });
    loop->addTimerInLoop(t0 + 20ms, [&] { log.add("20a"); });
    loop->addTimerInLoop(t0 + 20ms, [&] { log.add("20b"); });
    loop->addTimerInLoop(t0 + 30ms, [&] {
      log.add("30");
      // A timer may add another; one already due runs on the same turn.
      loop->addTimerInLoop(t0, [&] { log.add("added by 30"); });
    });
  }));
  ASSERT_TRUE(log.waitFor(5));
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"20a", "20b", "30", "added by 30", "60"}));
  EXPECT_GE(Clock::now() - t0, 60ms);
}

TEST(EventLoop, PostsRunOnTheLoopInTheOrderEachThreadPostedThem) {
  constexpr int kThreads = 4;
  constexpr int kEach = 2000;
  std::vector<int> lastSeen(kThreads, -1);
  std::atomic<int> outOfOrder{0};
  std::atomic<int> offLoop{0};
  std::atomic<int> ran{0};
  RunningLoop loop;
  const std::thread::id loopId = loop.id();
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        loop->post([&, t, i] {
          if (std::this_thread::get_id() != loopId) ++offLoop;
          // Only the loop touches lastSeen, so it needs no lock.
          if (lastSeen[static_cast<size_t>(t)] != i - 1) ++outOfOrder;
          lastSeen[static_cast<size_t>(t)] = i;
          ++ran;
        });
      }
    });
  }
  for (auto& p : posters) p.join();
  ASSERT_TRUE(loop.inLoop([] {}));  // runs after every post above
  EXPECT_EQ(ran.load(), kThreads * kEach);
  EXPECT_EQ(outOfOrder.load(), 0);
  EXPECT_EQ(offLoop.load(), 0);
}

TEST(EventLoop, QuitEndsRunFromAnyThreadAndBeforeRun) {
  {
    auto loop = EventLoop::create();
    ASSERT_TRUE(loop.ok());
    (*loop)->quit();
    (*loop)->run();  // returns at once
  }
  auto created = EventLoop::create();
  ASSERT_TRUE(created.ok());
  EventLoop& loop = **created;
  std::atomic<bool> ended{false};
  std::thread runner([&] {
    loop.run();
    ended = true;
  });
  // A far timer must not keep the loop in its wait.
  loop.post([&] { loop.addTimerInLoop(Clock::now() + 1h, [] {}); });
  std::this_thread::sleep_for(10ms);
  loop.quit();
  for (int i = 0; i < 2000 && !ended; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(ended.load());
  runner.join();
}

TEST(EventLoop, WatchedDescriptorReportsReadinessOnlyForTheEventsAsked) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_NONBLOCK | O_CLOEXEC), 0);
  std::atomic<int> calls{0};
  Log log;
  RunningLoop loop;
  ASSERT_TRUE(loop.inLoop([&] {
    loop->watchInLoop(p[0], POLLIN, [&](short revents) {
      ++calls;
      char buf[16];
      ssize_t n = ::read(p[0], buf, sizeof buf);
      log.add(n > 0 ? std::string(buf, static_cast<size_t>(n)) : "end " + std::to_string(revents));
    });
  }));
  ASSERT_EQ(::write(p[1], "ab", 2), 2);
  ASSERT_TRUE(log.waitFor(1));
  EXPECT_EQ(log.lines()[0], "ab");

  // Watched for nothing, a hang-up is not reported, and the loop does not spin on it.
  ASSERT_TRUE(loop.inLoop([&] { loop->setEventsInLoop(0); }));
  const int before = calls.load();
  ::close(p[1]);
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(calls.load(), before);
  ASSERT_TRUE(loop.inLoop([&] { loop->setEventsInLoop(POLLIN); }));
  ASSERT_TRUE(log.waitFor(2));
  EXPECT_EQ(log.lines()[1].rfind("end ", 0), 0u) << log.lines()[1];
  ASSERT_TRUE(loop.inLoop([&] { loop->setEventsInLoop(0); }));
  ::close(p[0]);
}

TEST(EventLoopDeathTest, InLoopMethodsAbortOffTheLoop) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto loop = EventLoop::create();
  ASSERT_TRUE(loop.ok());
  EXPECT_DEATH((*loop)->addTimerInLoop(Clock::now(), [] {}), "");
}

}  // namespace
}  // namespace mqtt
