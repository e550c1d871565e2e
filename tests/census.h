// Counts of what this process holds, read from /proc/self, for tests that show a client or a
// task group leaves nothing behind: threads, open descriptors, resident memory.
#pragma once

#include <cstddef>

namespace mqtt::test {

size_t threadCount();
// Includes the descriptor that reading the count holds for a moment.
size_t fdCount();
size_t residentBytes();
// The kernel's peak of resident memory (VmHWM), and its reset to what is resident now: false
// when the kernel does not allow it.
size_t peakResidentBytes();
bool resetPeakResident();

// The count once threads that are on their way out have gone: a joined thread can still be
// listed for a moment after join() returns. Two equal counts 5 ms apart settle it; bounded at
// a second.
size_t settledThreadCount();
// The thread count once it is `n` again, or the last one seen after a second. Nothing signals
// the system's end of a thread that has returned, so this polls.
size_t threadCountBackTo(size_t n);
// The least of 200 counts a millisecond apart. While connections churn, one is being set up
// while the last is still being taken down, and a fake broker in the same process holds
// sockets of its own, so a single count catches a varying number of them; a leak stays in
// every count. On a loaded machine the broker's closes can lag for tens of milliseconds (20
// counts once saw five sockets more than at the start), so the counts span a fifth of a second.
size_t fewest(size_t (*count)());

}  // namespace mqtt::test
