// The one clock of the client library: every deadline, timer and time stamp is read from it, so
// that a test shortens time through the settings' durations and never needs a second clock.
#pragma once

#include <chrono>

namespace mqtt {

using Clock = std::chrono::steady_clock;

}  // namespace mqtt
