// Standard output as the platform offers it to the program: whole lines, one after the other,
// from any thread. The program's handlers and main share standard output and nothing else; the
// kernel keeps a write whole only up to a pipe's atomic size, and a non-blocking descriptor
// takes part of a line or none of it. So the serialising lives here, with the descriptor, and
// the program itself holds no lock and shares no data of its own. The client library never
// uses this (it prints nothing): it sits beside the library, in a target of its own, for the
// program and its tests.
#pragma once

#include <mutex>
#include <span>
#include <string_view>

namespace output {

// Writes lines to one descriptor, each in full before the next one starts. A line is written
// from where its parts are, gathered (a long message is not copied; a caller with a short line
// of several parts saves the kernel work by joining it first), in as many calls as the
// descriptor needs: a short write goes on where it stopped, EINTR is tried again, and EAGAIN
// (a non-blocking descriptor that is full) waits in poll() until the descriptor takes more. The
// descriptor's flags are left as they are: they belong to whoever shares it. Any other failure
// (EPIPE with SIGPIPE ignored, EBADF, ENOSPC) gives up on the rest of that line, unreported.
// A descriptor that never drains keeps its writer, and every writer behind it, waiting.
// Thread rule: any thread.
class LineWriter {
 public:
  constexpr explicit LineWriter(int fd) : fd_(fd) {}
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  // Writes `parts` end to end as one line, after any line in progress; returns once all of it
  // is written or the descriptor failed.
  void write(std::span<const std::string_view> parts);

  // The same for the last line of the process: no line starts after it, so a caller that then
  // ends the process cannot cut another line in half. Writers that come later wait until the
  // process ends.
  void writeLast(std::span<const std::string_view> parts);

 private:
  // Parts gathered in one call at the most; a line of more goes out a group at a time.
  static constexpr size_t kPartsPerCall = 8;

  void writeLocked(std::span<const std::string_view> parts);
  // False when the descriptor failed.
  bool writeGroupLocked(std::span<const std::string_view> parts);

  const int fd_;
  std::mutex mu_;  // held for the whole of a line
};

// Standard output, descriptor 1.
extern LineWriter standardOutput;

}  // namespace output
