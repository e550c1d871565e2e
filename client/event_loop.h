// Internal to the client library.
// One thread's event loop: poll over one descriptor and a wake-up eventfd, a heap of timers,
// and tasks posted from other threads. Each turn runs the timers that are due, then the posted
// tasks, then waits (for the descriptor, a wake-up or the next timer) and hands the descriptor's
// handler what the wait reported. What the descriptor is and what its events mean is the user's
// (a connection's) business.
#pragma once

#include <poll.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "clock.h"
#include "error.h"
#include "mutex.h"

namespace mqtt {

// Owned by the one object whose loop it is; it must outlive every post() to it.
// Thread rule: post() and quit() from any thread; every method ending in InLoop only on the
// thread inside run(), which it checks (the process aborts otherwise: it is a bug, not a state).
// For clang's thread-safety analysis the loop is a capability that only its own thread has:
// a user's member marked GUARDED_BY(*loop_) may be touched only after assertInLoop().
class CAPABILITY("event loop") EventLoop {
 public:
  using Task = std::function<void()>;

  // Gives the loop, or the error of its wake-up descriptor.
  static Result<std::unique_ptr<EventLoop>> create();
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Runs turns on the calling thread until quit(). Requires: called once.
  void run();
  // Ends run() after the turn in progress. A quit before run() makes run() return at once.
  void quit();

  // Runs `task` on the loop, after the tasks posted before it. Tasks still queued when the
  // loop ends are dropped unrun.
  void post(Task task);

  bool isInLoopThread() const;
  // Aborts the process unless called on the thread inside run(). In every build: it costs a
  // relaxed load and a compare, and a method run on the wrong thread is a race no test may
  // pass over.
  void assertInLoop() const ASSERT_CAPABILITY(this);
  // The same for a call that must not run on the loop (one that waits for what only the loop
  // does).
  void assertNotInLoop() const;

  // The descriptor to watch, with the events (POLLIN, POLLOUT) to watch it for; `onReady` gets
  // the events that came (POLLERR and POLLHUP included). Events 0: watched for nothing.
  void watchInLoop(int fd, short events, std::function<void(short revents)> onReady);
  void setEventsInLoop(short events);

  // Calls `onDue` once, on the first turn at or after `at`; timers due at the same time run in
  // the order they were added.
  void addTimerInLoop(Clock::time_point at, Task onDue);

 private:
  explicit EventLoop(int wakeFd);
  void wake();
  void runDueTimersInLoop() REQUIRES(this);
  void runPostedInLoop() REQUIRES(this);
  int waitInLoop() REQUIRES(this);  // the ppoll result

  struct Timer {
    Clock::time_point at;
    uint64_t added;  // the order of adding, for timers due at the same time
    Task onDue;
  };
  // The heap's order, which puts the earliest at the front.
  static bool later(const Timer& a, const Timer& b) {
    return a.at != b.at ? a.at > b.at : a.added > b.added;
  }

  // set in the constructor, never changed
  const int wakeFd_;

  // Set once by run(); read by isInLoopThread() from any thread.
  std::atomic<std::thread::id> loopThread_{};

  // loop thread only
  int fd_ GUARDED_BY(this) = -1;
  short events_ GUARDED_BY(this) = 0;
  std::function<void(short)> onReady_ GUARDED_BY(this);
  std::vector<Timer> timers_ GUARDED_BY(this);  // a heap by later()
  uint64_t timersAdded_ GUARDED_BY(this) = 0;
  std::vector<Task> running_ GUARDED_BY(this);  // the posted tasks of this turn

  // A lone flag, set by quit() from any thread and read by the loop each turn.
  std::atomic<bool> quit_{false};

  Mutex mu_;
  // guarded by mu_
  std::vector<Task> posted_ GUARDED_BY(mu_);
  bool started_ GUARDED_BY(mu_) = false;      // run() has begun
  bool wakePending_ GUARDED_BY(mu_) = false;  // the eventfd has been written and not yet drained
};

}  // namespace mqtt
