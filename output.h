// Standard output as the platform offers it to the program: whole lines, one after the other,
// from any thread. The program's handlers and main share standard output and nothing else; the
// kernel keeps a write whole only up to a pipe's atomic size, and a non-blocking descriptor
// takes part of a line or none of it. So the serialising lives here, with the descriptor, and
// the program itself holds no lock and shares no data of its own. The client library never
// uses this (it prints nothing): it sits beside the library, in a target of its own, for the
// program and its tests.
#pragma once

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <span>
#include <string_view>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define OUTPUT_SANITIZED 1
#elif defined(__has_feature)
#define OUTPUT_SANITIZED \
  (__has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
   __has_feature(memory_sanitizer))
#else
#define OUTPUT_SANITIZED 0
#endif

namespace output {

// The lock a line is written under: a lone word, taken and given back without a call into the
// C library, whose mutex costs a flood's line a tenth of its instructions. Writers that find it
// held sleep in the kernel (futex) until it is given back.
class LineLock {
 public:
  void lock() {
    int seen = kFree;
    if (state_.compare_exchange_strong(seen, kHeld, std::memory_order_acquire)) return;
    lockContended(seen);
  }
  void unlock() {
    if (state_.exchange(kFree, std::memory_order_release) == kWaitedFor) state_.notify_one();
  }

 private:
  static constexpr int kFree = 0, kHeld = 1, kWaitedFor = 2;  // held, and a writer may sleep
  void lockContended(int seen);
  std::atomic<int> state_{kFree};
};

// Writes lines to one descriptor, each in full before the next one starts. A line is written
// from where its parts are, gathered (a long message is not copied; a caller with a short line
// of several parts saves the kernel work by joining it first), in as many calls as the
// descriptor needs: a short write goes on where it stopped, EINTR is tried again, and EAGAIN
// (a non-blocking descriptor that is full) waits in poll() until the descriptor takes more. The
// descriptor's flags are left as they are: they belong to whoever shares it. A descriptor that
// never drains keeps its writer, and every writer behind it, waiting.
//
// The output ends with the last line, or with a line that could not be written (any failure
// but EINTR and EAGAIN: EPIPE with SIGPIPE ignored, EBADF, ENOSPC, EIO): no line starts after
// it, and a writer that comes later waits until the process ends, so that nothing is printed
// after the end and nothing that follows a lost line is taken for written. Only the line in
// progress when the last one comes, or one that starts at that very moment, goes before it.
// Thread rule: any thread.
class LineWriter {
 public:
  constexpr explicit LineWriter(int fd) : fd_(fd) {}
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  // Writes `parts` end to end as one line, after any line in progress: true once all of it is
  // written; false when the descriptor failed, the rest of the line unwritten and the output
  // ended. After the end, never returns.
  [[nodiscard]] bool write(std::span<const std::string_view> parts) {
    mu_.lock();
    // A line its caller joined, as every line of a flood is, goes out here, in the caller: a
    // system call's return leaves the processor no record of the calls it returns through, and
    // each frame between it and the caller's loop costs a flood's line a mispredicted return.
    if (parts.size() == 1 && !lastDue_.load()) {
      const ssize_t n = writeCall(fd_, parts[0].data(), parts[0].size());
      if (n >= 0 && static_cast<size_t>(n) == parts[0].size()) {
        mu_.unlock();
        return true;
      }
      return finishHeld(parts[0], n);
    }
    return writeHeld(parts);
  }

  // The same for the last line of the process: it ends the output, so that no line starts
  // after it and a caller that then ends the process cannot cut another line in half.
  [[nodiscard]] bool writeLast(std::span<const std::string_view> parts);

  // Whether the output has ended, or is about to: the last line is due, or a line failed.
  bool ended() const { return lastDue_.load(); }

 private:
  // Parts gathered in one call at the most; a line of more goes out a group at a time.
  static constexpr size_t kPartsPerCall = 8;

  // write(2) itself, in the caller, without the C library's wrapper: that one is a cancellation
  // point, and in a process of several threads each call brackets the system call with two
  // calls of cancellation bookkeeping, a twentieth of a flood's time, for a program that never
  // cancels a thread. Returns what write(2) returns, errno set on a failure. The sanitizers watch
  // writes through the library's function, so their builds keep it.
  static ssize_t writeCall(int fd, const char* data, size_t size) {
#if defined(__linux__) && defined(__x86_64__) && !OUTPUT_SANITIZED
    long result;
    asm volatile("syscall"
                 : "=a"(result)
                 : "0"(long{SYS_write}), "D"(long{fd}), "S"(data), "d"(size)
                 : "rcx", "r11", "memory");
    if (result < 0 && result > -4096) return failed(result);
    return result;
#else
    return ::write(fd, data, size);
#endif
  }
  // Sets errno from a system call's negative result; returns -1.
  static ssize_t failed(long result);
  // All of `line`, in as many calls as `fd` needs; false when it failed.
  static bool writeAll(int fd, std::string_view line);

  // Under the lock, after `written` (write(2)'s result) of a line in one part: the rest of it,
  // or the failure. False when the descriptor failed, the lock then kept.
  bool finishHeld(std::string_view line, ssize_t written);
  // Under the lock: a line of any number of parts, after any line due last. False as above.
  bool writeHeld(std::span<const std::string_view> parts);
  // The end of a line under the lock: given back once it was `written`, else kept, the output
  // ended. Returns `written`.
  bool endHeld(bool written);
  // False when the descriptor failed.
  bool writeLocked(std::span<const std::string_view> parts);
  bool writeGroupLocked(std::span<const std::string_view> parts);
  // Gives up the lock, which the caller holds, and waits until the process ends.
  [[noreturn]] void waitForTheEnd();

  const int fd_;
  // The last line is due, or a line failed: set before the last line's writer waits for the
  // line in progress, so that the writers waiting beside it find it once they have the lock.
  // A lone flag, read under mu_.
  std::atomic<bool> lastDue_{false};
  LineLock mu_;  // held for the whole of a line, and kept by the line that ends the output
};

// Standard output, descriptor 1.
extern LineWriter standardOutput;

}  // namespace output
