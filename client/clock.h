// The one clock of the client library: every deadline, timer and time stamp is read from it
// (the connection stamps each packet read with the same clock read coarsely, from the kernel's
// last tick), so that a test shortens time through the settings' durations alone.
#pragma once

#include <chrono>

namespace mqtt {

using Clock = std::chrono::steady_clock;

}  // namespace mqtt
