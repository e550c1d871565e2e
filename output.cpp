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

}  // namespace

constinit LineWriter standardOutput(STDOUT_FILENO);

bool LineWriter::write(std::span<const std::string_view> parts) {
  std::unique_lock lock(mu_);
  if (lastDue_.load()) waitForTheEnd(lock);
  if (writeLocked(parts)) return true;
  // Kept: the output has ended with this line.
  lastDue_.store(true);
  lock.release();
  return false;
}

bool LineWriter::writeLast(std::span<const std::string_view> parts) {
  lastDue_.store(true);
  // Taken and never given back: the process ends with it held.
  mu_.lock();
  return writeLocked(parts);
}

void LineWriter::waitForTheEnd(std::unique_lock<std::mutex>& lock) {
  // The last line's writer may still be waiting for the lock, which it then keeps.
  lock.unlock();
  // The program handles no signal, so nothing ends this wait but the process's end.
  for (;;) ::pause();
}

bool LineWriter::writeLocked(std::span<const std::string_view> parts) {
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
    ssize_t n = left == 1 ? ::write(fd_, next->iov_base, next->iov_len) : ::writev(fd_, next, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        waitWritable(fd_);
        continue;
      }
      return false;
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
