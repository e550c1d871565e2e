// Whole lines to a descriptor: a line of one part in write(), of several in writev(), straight
// from where the parts are, so a message of any size is in memory once.
#include "output.h"

#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

namespace output {
namespace {

// Waits until `fd` takes more bytes. An error or a hang-up on it ends the wait too; the next
// write then says what it is.
void waitWritable(int fd) {
  pollfd p{fd, POLLOUT, 0};
  while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
}

// After a failed write to `fd`: whether to try again (EINTR, or EAGAIN once `fd` takes more).
bool canGoOn(int fd) {
  if (errno == EINTR) return true;
  if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
  waitWritable(fd);
  return true;
}

}  // namespace

constinit LineWriter standardOutput(STDOUT_FILENO);

void LineLock::lockContended(int seen) {
  // Marked as waited for before sleeping, so that whoever gives it back wakes a sleeper; taken
  // when the exchange finds it free.
  if (seen != kWaitedFor) seen = state_.exchange(kWaitedFor, std::memory_order_acquire);
  while (seen != kFree) {
    state_.wait(kWaitedFor, std::memory_order_relaxed);
    seen = state_.exchange(kWaitedFor, std::memory_order_acquire);
  }
}

ssize_t LineWriter::failed(long result) {
  errno = static_cast<int>(-result);
  return -1;
}

bool LineWriter::writeAll(int fd, std::string_view line) {
  // One call at all, like writev(), when the line is empty.
  do {
    const ssize_t n = writeCall(fd, line.data(), line.size());
    if (n < 0) {
      if (!canGoOn(fd)) return false;
      continue;
    }
    line.remove_prefix(static_cast<size_t>(n));
  } while (!line.empty());
  return true;
}

bool LineWriter::finishHeld(std::string_view line, ssize_t written) {
  bool goOn = true;
  if (written >= 0) {
    line.remove_prefix(static_cast<size_t>(written));
  } else {
    goOn = canGoOn(fd_);  // then the whole line again
  }
  return endHeld(goOn && writeAll(fd_, line));
}

bool LineWriter::writeHeld(std::span<const std::string_view> parts) {
  if (lastDue_.load()) waitForTheEnd();
  return endHeld(writeLocked(parts));
}

bool LineWriter::endHeld(bool written) {
  if (written) {
    mu_.unlock();
    return true;
  }
  // Kept: the output has ended with this line.
  lastDue_.store(true);
  return false;
}

bool LineWriter::writeLast(std::span<const std::string_view> parts) {
  lastDue_.store(true);
  // Taken and never given back: the process ends with it held.
  mu_.lock();
  return writeLocked(parts);
}

void LineWriter::waitForTheEnd() {
  // The last line's writer may still be waiting for the lock, which it then keeps.
  mu_.unlock();
  // The program handles no signal, so nothing ends this wait but the process's end.
  for (;;) ::pause();
}

bool LineWriter::writeLocked(std::span<const std::string_view> parts) {
  // A line joined by its caller needs no gathering.
  if (parts.size() == 1) return writeAll(fd_, parts[0]);
  // Still under the lock, so a line of many groups stays whole all the same.
  for (size_t from = 0; from < parts.size(); from += kPartsPerCall) {
    if (!writeGroupLocked(parts.subspan(from, std::min(kPartsPerCall, parts.size() - from)))) {
      return false;
    }
  }
  return true;
}

bool LineWriter::writeGroupLocked(std::span<const std::string_view> parts) {
  std::array<iovec, kPartsPerCall> iov;
  int left = 0;
  for (std::string_view part : parts) {
    iov[static_cast<size_t>(left++)] = {const_cast<char*>(part.data()), part.size()};
  }
  iovec* next = iov.data();
  while (left > 0) {
    ssize_t n = left == 1 ? writeCall(fd_, static_cast<const char*>(next->iov_base), next->iov_len)
                          : ::writev(fd_, next, left);
    if (n < 0) {
      if (!canGoOn(fd_)) return false;
      continue;
    }
    // Whole parts written are passed over, and a part written in part goes on where it stopped.
    auto written = static_cast<size_t>(n);
    while (left > 0 && written >= next->iov_len) {
      written -= next->iov_len;
      ++next;
      --left;
    }
    if (left > 0) {
      next->iov_base = static_cast<char*>(next->iov_base) + written;
      next->iov_len -= written;
    }
  }
  return true;
}

}  // namespace output
