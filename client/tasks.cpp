// The counted task group and its waiting threads.
#include "tasks.h"

#include <system_error>
#include <thread>
#include <utility>

namespace mqtt {

TaskGroup::~TaskGroup() {
  waitAll();
  MutexLock lock(mu_);
  ending_ = true;
  handed_.notifyAll();
  // No deadline: a waiting thread ends as soon as it is woken.
  idle_.wait(lock, [&]() REQUIRES(mu_) { return threads_ == 0; });
}

bool TaskGroup::spawn(std::function<void()> body) {
  {
    MutexLock lock(mu_);
    ++running_;
    // A prepared thread still on its way to its first wait takes the task when it gets there.
    if (waiting_ + preparing_ > queued_.size()) {
      queued_.push_back(std::move(body));
      lock.unlock();
      // Notified after unlocking, so that the woken thread does not block straight away on
      // mu_; the group outlives every spawn() call, so nothing it touches can go meanwhile.
      handed_.notifyOne();
      return true;
    }
    ++threads_;
  }
  try {
    std::thread([this, body = std::move(body)]() mutable { work(std::move(body)); }).detach();
  } catch (const std::system_error&) {
    MutexLock lock(mu_);
    --threads_;
    if (--running_ == 0) idle_.notifyAll();
    return false;
  }
  return true;
}

bool TaskGroup::prepare() {
  MutexLock lock(mu_);
  if (ending_ || waiting_ + preparing_ > queued_.size()) return true;
  // Started under the lock: spawn() counts a prepared thread as a taker as soon as it sees it,
  // so it must not see one whose start may still fail. The new thread's first step waits for
  // this lock at most for the rest of this call.
  try {
    std::thread([this] { work(nullptr); }).detach();
  } catch (const std::system_error&) {
    return false;
  }
  ++threads_;
  ++preparing_;
  return true;
}

void TaskGroup::work(std::function<void()> body) {
  // A prepared thread (one without a body) begins by waiting for its first task.
  bool prepared = !body;
  for (;;) {
    const bool first = std::exchange(prepared, false);
    if (!first) {
      if (body) body();
      // What the task captured goes before the count drops: the waiter may destroy what those
      // captures point into as soon as it sees zero.
      body = nullptr;
    }
    MutexLock lock(mu_);
    if (first) {
      --preparing_;
    } else if (--running_ == 0) {
      idle_.notifyAll();
    }
    ++waiting_;
    // No deadline: the group's end wakes it.
    handed_.wait(lock, [&]() REQUIRES(mu_) { return !queued_.empty() || ending_; });
    --waiting_;
    if (queued_.empty()) {
      --threads_;
      // Notified under the lock: once the destructor sees no thread left it destroys the
      // group, which must not find this thread still inside the condition variable.
      idle_.notifyAll();
      return;
    }
    body = std::move(queued_.front());
    queued_.pop_front();
  }
}

void TaskGroup::waitAll() {
  MutexLock lock(mu_);
  idle_.wait(lock, [&]() REQUIRES(mu_) { return running_ == 0; });
}

}  // namespace mqtt
