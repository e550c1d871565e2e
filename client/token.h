// The completion token that connect, subscribe and publish hand out: pending at first, then
// done exactly once, with no error or one Error.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "error.h"

namespace mqtt {

// A shared handle: copies refer to the same operation.
// Thread rule: any thread. complete() is the library's; the first call wins, later ones are
// ignored, so a token never goes back to pending and its error never changes.
class Token {
 public:
  Token();

  // Blocks, with no time limit, until the operation has completed.
  void wait() const;
  // Blocks at most `timeout`; true when the operation has completed.
  bool waitFor(std::chrono::steady_clock::duration timeout) const;

  // The outcome; std::nullopt while pending or after a success.
  std::optional<Error> error() const;

  // Completes the token and wakes its waiters. Gives false if it was already complete.
  bool complete(std::optional<Error> error = std::nullopt) const;

  static Token completed(std::optional<Error> error = std::nullopt);

  // True when both handles refer to the same operation.
  bool operator==(const Token& other) const { return state_ == other.state_; }

 private:
  // Kept out of this header, which the program includes: its lock marks are the library's.
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace mqtt
