// Internal to the client library.
// Every thread of the client, run detached and counted: the connect and reconnection tasks
// (each goes on as its connection's loop), a connection's delivery, the loss handling, the
// handler calls and the disconnect work.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>

#include "mutex.h"

namespace mqtt {

// Detached, so that a program that never destroys its client leaves no finished thread
// unjoined behind it; counted, so that the client's destructor can still wait for every one.
// A thread whose task has ended waits for the next task instead of ending: starting a thread
// costs more than the whole of most tasks (the on-connect handler's line, the disconnect
// work), and at most as many threads wait as tasks ever ran at once, or one more made ready
// by prepare().
// Thread rule: any thread, the group's own tasks included (tasks may start tasks).
class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup();  // waits for every task, then for the waiting threads to end
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs `body` on a thread whose task has ended, or else on a new one. False when no thread
  // could be started; `body` is then dropped without running.
  bool spawn(std::function<void()> body);
  // Starts a thread that waits for the next task, unless one waits already, so that a task
  // spawned later on a path that counts starts with a wake-up instead of a thread start. False
  // when no thread could be started.
  bool prepare();

  // Returns once no task runs, those started meanwhile by tasks included.
  void waitAll();

 private:
  void work(std::function<void()> body) EXCLUDES(mu_);

  Mutex mu_;
  CondVar idle_;    // no task runs, or a thread has ended
  CondVar handed_;  // a task for a waiting thread, or the group's end
  // guarded by mu_
  size_t running_ GUARDED_BY(mu_) = 0;
  size_t threads_ GUARDED_BY(mu_) = 0;    // alive, running a task or waiting for one
  size_t waiting_ GUARDED_BY(mu_) = 0;    // of those, waiting for a task
  size_t preparing_ GUARDED_BY(mu_) = 0;  // of those, prepared and not yet waiting
  // handed over, not yet taken by a waiting thread
  std::deque<std::function<void()>> queued_ GUARDED_BY(mu_);
  bool ending_ GUARDED_BY(mu_) = false;
};

}  // namespace mqtt
