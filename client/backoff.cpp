// One back-off record: the rule is a pure function of the last event, the last delay and now.
#include "backoff.h"

#include <algorithm>

namespace mqtt {

Backoff::Backoff(Duration initial, Duration cap, Duration repeatWindow, bool skipFirst)
    : initial_(std::min(initial, cap)),
      cap_(cap),
      repeatWindow_(repeatWindow),
      skipFirst_(skipFirst) {}

Backoff::Duration Backoff::next(TimePoint now) {
  const Duration fresh = skipFirst_ ? Duration{0} : initial_;
  Duration delay;
  if (!lastEvent_) {
    delay = fresh;
  } else if (now - *lastEvent_ > 2 * repeatWindow_ + lastDelay_) {
    delay = fresh;
  } else if (lastDelay_ == Duration{0}) {
    delay = initial_;
  } else {
    // Compared before doubling, so a cap near the top of the range cannot overflow.
    delay = lastDelay_ > cap_ / 2 ? cap_ : 2 * lastDelay_;
  }
  lastEvent_ = now;
  lastDelay_ = delay;
  return delay;
}

}  // namespace mqtt
