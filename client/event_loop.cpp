// The loop's turn: due timers, then posted tasks, then one wait (ppoll) on the wake-up eventfd
// and the watched descriptor, bounded by the earliest timer, then the descriptor's handler.
#include "event_loop.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <system_error>
#include <utility>

namespace mqtt {

Result<std::unique_ptr<EventLoop>> EventLoop::create() {
  int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) {
    return Error("eventfd: " + std::error_code(errno, std::generic_category()).message());
  }
  return std::unique_ptr<EventLoop>(new EventLoop(fd));
}

EventLoop::EventLoop(int wakeFd) : wakeFd_(wakeFd) {}

EventLoop::~EventLoop() { ::close(wakeFd_); }

bool EventLoop::isInLoopThread() const {
  return loopThread_.load(std::memory_order_relaxed) == std::this_thread::get_id();
}

void EventLoop::assertInLoop() const {
  if (!isInLoopThread()) std::abort();
}

void EventLoop::assertNotInLoop() const {
  if (isInLoopThread()) std::abort();
}

void EventLoop::run() {
  loopThread_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  assertInLoop();
  {
    MutexLock lock(mu_);
    started_ = true;
  }
  while (!quit_.load()) {
    runDueTimersInLoop();
    runPostedInLoop();
    if (quit_.load()) break;
    waitInLoop();
  }
  // Whatever is still queued would run against a user that has moved on: drop it here, on
  // the loop's thread, where it was meant to run.
  std::vector<Task> left;
  {
    MutexLock lock(mu_);
    left.swap(posted_);
  }
  left.clear();
  timers_.clear();
}

void EventLoop::quit() {
  quit_.store(true);
  if (!isInLoopThread()) {
    {
      MutexLock lock(mu_);
      wakePending_ = true;
    }
    wake();
  }
}

void EventLoop::post(Task task) {
  bool mustWake = false;
  {
    MutexLock lock(mu_);
    posted_.push_back(std::move(task));
    // Before run() nothing needs waking: its first turn takes the posted tasks before it waits.
    mustWake = started_ && !wakePending_;
    if (mustWake) wakePending_ = true;
  }
  // One write per batch of posts: later posts find the wake-up pending and add only the task.
  if (mustWake) wake();
}

void EventLoop::wake() {
  const uint64_t one = 1;
  // EAGAIN means the counter is already far from zero: the loop wakes anyway.
  ssize_t n;
  do {
    n = ::write(wakeFd_, &one, sizeof one);
  } while (n < 0 && errno == EINTR);
}

void EventLoop::watchInLoop(int fd, short events, std::function<void(short revents)> onReady) {
  assertInLoop();
  fd_ = fd;
  events_ = events;
  onReady_ = std::move(onReady);
}

void EventLoop::setEventsInLoop(short events) {
  assertInLoop();
  events_ = events;
}

void EventLoop::addTimerInLoop(Clock::time_point at, Task onDue) {
  assertInLoop();
  timers_.push_back(Timer{at, timersAdded_++, std::move(onDue)});
  std::push_heap(timers_.begin(), timers_.end(), later);
}

void EventLoop::runDueTimersInLoop() {
  if (timers_.empty()) return;
  const auto now = Clock::now();
  while (!timers_.empty() && timers_.front().at <= now && !quit_.load()) {
    // Taken off the heap before it runs: the task may add a timer.
    std::pop_heap(timers_.begin(), timers_.end(), later);
    Task task = std::move(timers_.back().onDue);
    timers_.pop_back();
    task();
  }
}

void EventLoop::runPostedInLoop() {
  {
    MutexLock lock(mu_);
    if (posted_.empty()) return;
    running_.swap(posted_);
  }
  for (Task& task : running_) {
    if (quit_.load()) break;
    task();
  }
  running_.clear();
}

int EventLoop::waitInLoop() {
  timespec timeout{};
  const timespec* bound = nullptr;
  if (!timers_.empty()) {
    auto left = timers_.front().at - Clock::now();
    if (left < Clock::duration::zero()) left = Clock::duration::zero();
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(left);
    timeout.tv_sec = static_cast<time_t>(secs.count());
    timeout.tv_nsec = static_cast<long>(std::chrono::nanoseconds(left - secs).count());
    bound = &timeout;
  }
  // A descriptor watched for nothing is left out: poll would still report its hang-up on
  // every turn and spin.
  pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {events_ != 0 ? fd_ : -1, events_, 0}};
  int ready = ::ppoll(fds, 2, bound, nullptr);
  if (ready <= 0) return ready;  // EINTR, or the earliest timer is due
  if (fds[0].revents != 0) {
    // Drained before the posted tasks are taken (next turn), so a post that comes after the
    // taking writes the eventfd again and is not slept through.
    uint64_t count = 0;
    while (::read(wakeFd_, &count, sizeof count) < 0 && errno == EINTR) {
    }
    MutexLock lock(mu_);
    wakePending_ = false;
  }
  if (fds[1].revents != 0 && onReady_) onReady_(fds[1].revents);
  return ready;
}

}  // namespace mqtt
