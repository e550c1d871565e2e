// Internal to the client library.
// Reconnection delays: a first delay, doubling while events repeat closely, a cap, and a
// fresh start after a quiet spell. No jitter and no clock of its own: the caller passes now.
#pragma once

#include <chrono>
#include <optional>

namespace mqtt {

// One back-off record. Thread rule: not thread-safe; its user (the connector) makes one use at a
// time, so that no use interleaves with another.
class Backoff {
 public:
  using Duration = std::chrono::steady_clock::duration;
  using TimePoint = std::chrono::steady_clock::time_point;

  // `skipFirst`: a new situation waits 0 instead of `initial`.
  Backoff(Duration initial, Duration cap, Duration repeatWindow, bool skipFirst);

  // The delay to wait now, and records this use as the last event.
  // A use more than 2 * repeatWindow + last delay after the previous one starts afresh
  // (0 with skipFirst, else `initial`); a closer one doubles the last delay (0 becomes
  // `initial`), up to the cap. The first use ever starts afresh.
  Duration next(TimePoint now);

 private:
  const Duration initial_;
  const Duration cap_;
  const Duration repeatWindow_;
  const bool skipFirst_;

  std::optional<TimePoint> lastEvent_;
  Duration lastDelay_{0};
};

}  // namespace mqtt
