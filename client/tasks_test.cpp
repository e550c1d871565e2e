#include "tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "census.h"
#include "token.h"

namespace mqtt {
namespace {

using namespace std::chrono_literals;
constexpr auto kWait = 5s;
using test::settledThreadCount;
using test::threadCount;

// The ids of the threads the group's tasks ran on.
struct Ids {
  std::mutex mu;
  std::set<std::thread::id> seen;
  void note() {
    std::lock_guard lock(mu);
    seen.insert(std::this_thread::get_id());
  }
  size_t count() {
    std::lock_guard lock(mu);
    return seen.size();
  }
};

// One task after the other needs one thread, however many tasks; tasks that run at once each
// need their own, or the first would wait for ever for the others.
TEST(TaskGroup, ThreadsAreReusedOnlyOnceTheirTaskHasEnded) {
  struct Row {
    const char* name;
    int tasks;
    bool atOnce;
    size_t threads;
  };
  const Row rows[] = {
      {"one after the other", 6, false, 1},
      {"all at once", 3, true, 3},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TaskGroup group;
    Ids ids;
    std::atomic<int> started{0};
    Token allStarted;
    for (int i = 0; i < row.tasks; ++i) {
      ASSERT_TRUE(group.spawn([&] {
        ids.note();
        if (++started == row.tasks) allStarted.complete();
        if (row.atOnce) allStarted.waitFor(kWait);
      }));
      if (!row.atOnce) group.waitAll();
    }
    ASSERT_TRUE(allStarted.waitFor(kWait));
    group.waitAll();
    EXPECT_EQ(ids.count(), row.threads);
  }
}

// waitAll counts the tasks that tasks start, and a task handed to a waiting thread before
// that thread has taken it; the group's end ends every waiting thread.
TEST(TaskGroup, WaitsForNestedTasksAndEndsItsThreads) {
  std::thread([] {}).join();  // a sanitizer's helper thread belongs to the baseline
  const size_t before = settledThreadCount();
  std::atomic<int> ran{0};
  {
    TaskGroup group;
    for (int round = 0; round < 3; ++round) {
      ASSERT_TRUE(group.spawn([&] {
        ++ran;
        std::this_thread::sleep_for(10ms);
        group.spawn([&] { ++ran; });
      }));
      group.waitAll();
      EXPECT_EQ(ran.load(), 2 * (round + 1));
    }
    EXPECT_GT(threadCount(), before);  // they wait for the next task
  }
  // Ended: the system may list a thread for a moment after it has returned.
  EXPECT_EQ(test::threadCountBackTo(before), before);
}

// A prepared thread is the one the next task runs on, however often it was asked for, and the
// group's end ends it whether or not a task came.
TEST(TaskGroup, APreparedThreadTakesTheNextTask) {
  std::thread([] {}).join();  // a sanitizer's helper thread belongs to the baseline
  for (const bool withTask : {true, false}) {
    SCOPED_TRACE(withTask ? "a task follows" : "no task follows");
    const size_t before = settledThreadCount();
    {
      TaskGroup group;
      ASSERT_TRUE(group.prepare());
      ASSERT_TRUE(group.prepare());
      EXPECT_EQ(settledThreadCount(), before + 1);
      if (withTask) {
        std::atomic<size_t> during{0};
        ASSERT_TRUE(group.spawn([&] { during = threadCount(); }));
        group.waitAll();
        EXPECT_EQ(during.load(), before + 1);  // no thread was started for it
      }
    }
    EXPECT_EQ(test::threadCountBackTo(before), before);
  }
}

}  // namespace
}  // namespace mqtt
