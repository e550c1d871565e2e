// Internal to the client library.
// The requests that wait for the broker's answer, by packet identifier: subscriptions until
// their SUBACK, QoS 1 and 2 publications until their PUBACK or PUBCOMP. It hands out the
// identifiers and keeps each subscription's deadline for its SUBACK. It completes no token:
// what it takes out goes back to the caller, to be completed once the caller's lock is released.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "clock.h"
#include "token.h"

namespace mqtt {

// Thread rule: not thread-safe; the client guards it with its own mutex, so that adding a
// request and checking the client's state happen in one step.
class Requests {
 public:
  enum class Kind { kSubscribe, kPublish };

  // Files `token` under a free identifier and gives it: the one after the last handed out,
  // never 0, wrapping from 65535 to 1, skipping identifiers still pending. std::nullopt when
  // all 65535 are pending.
  std::optional<uint16_t> add(Kind kind, const Token& token);

  // From `deadline` on, the request (if `token` still holds `id`) counts as expired.
  void setDeadline(uint16_t id, const Token& token, Clock::time_point deadline);

  // Removes the request if `id` still belongs to `token`: true when the caller is the one to
  // complete it.
  bool take(uint16_t id, const Token& token);

  // The token pending under `id` if it is of `kind` (an answer of the wrong kind takes nothing).
  std::optional<Token> take(uint16_t id, Kind kind);

  // Every request of `kind`, or every request when `kind` is not given.
  std::vector<Token> takeAll(std::optional<Kind> kind = std::nullopt);

  // Every request whose deadline is at or before `now`.
  std::vector<Token> takeExpired(Clock::time_point now);

 private:
  struct Entry {
    Kind kind;
    Token token;
    std::optional<Clock::time_point> deadline;
  };

  uint16_t nextId_ = 1;  // never 0; wraps from 65535 to 1
  std::map<uint16_t, Entry> pending_;
};

}  // namespace mqtt
