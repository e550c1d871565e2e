// Internal to the client library.
// The client's own tasks beside a connection's threads (connect and reconnection, loss
// handling, handler calls, disconnect work), run detached and counted.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>

namespace mqtt {

// Detached, so that a program that never destroys its client leaves no finished thread
// unjoined behind it; counted, so that the client's destructor can still wait for every one.
// Thread rule: any thread, the group's own tasks included (tasks may start tasks).
class TaskGroup {
 public:
  ~TaskGroup();  // waits for every task

  // Starts `body` on a new thread. False when no thread could be started; `body` is then
  // dropped without running.
  bool spawn(std::function<void()> body);

  // Returns once no task runs, those started meanwhile by tasks included.
  void waitAll();

 private:
  void finished();

  std::mutex mu_;
  std::condition_variable idle_;
  size_t running_ = 0;  // guarded by mu_
};

}  // namespace mqtt
