// The completion token: a shared flag and error under one mutex, with waiters on a condition
// variable. Completion is one-shot so that whoever reads the outcome sees the first verdict.
#include "token.h"

#include <utility>

#include "mutex.h"

namespace mqtt {

struct Token::State {
  mutable Mutex mu;
  CondVar cv;
  bool done GUARDED_BY(mu) = false;
  std::optional<Error> error GUARDED_BY(mu);
};

Token::Token() : state_(std::make_shared<State>()) {}

void Token::wait() const {
  MutexLock lock(state_->mu);
  state_->cv.wait(lock, [&]() REQUIRES(state_->mu) { return state_->done; });
}

bool Token::waitFor(std::chrono::steady_clock::duration timeout) const {
  MutexLock lock(state_->mu);
  return state_->cv.waitFor(lock, timeout, [&]() REQUIRES(state_->mu) { return state_->done; });
}

std::optional<Error> Token::error() const {
  MutexLock lock(state_->mu);
  return state_->error;
}

bool Token::complete(std::optional<Error> error) const {
  {
    MutexLock lock(state_->mu);
    if (state_->done) return false;
    state_->done = true;
    state_->error = std::move(error);
  }
  // Notified after unlocking so that woken waiters do not block straight away on mu.
  state_->cv.notifyAll();
  return true;
}

Token Token::completed(std::optional<Error> error) {
  Token token;
  token.complete(std::move(error));
  return token;
}

}  // namespace mqtt
