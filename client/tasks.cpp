// The counted task group.
#include "tasks.h"

#include <system_error>
#include <thread>
#include <utility>

namespace mqtt {

TaskGroup::~TaskGroup() { waitAll(); }

bool TaskGroup::spawn(std::function<void()> body) {
  {
    std::lock_guard lock(mu_);
    ++running_;
  }
  try {
    std::thread([this, body = std::move(body)]() mutable {
      body();
      // What the task captured goes before the count drops: the waiter may destroy what those
      // captures point into as soon as it sees zero.
      body = nullptr;
      finished();
    }).detach();
  } catch (const std::system_error&) {
    finished();
    return false;
  }
  return true;
}

void TaskGroup::waitAll() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [&] { return running_ == 0; });
}

void TaskGroup::finished() {
  std::lock_guard lock(mu_);
  if (--running_ == 0) idle_.notify_all();
}

}  // namespace mqtt
