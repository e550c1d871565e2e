// The loopback socket of the tests' fake peers.
#include "loopback.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace mqtt::test {

// Binds without setting a port, so the system picks a free one, and reads the choice back with
// getsockname; the destructor closes the descriptor.
LoopbackSocket::LoopbackSocket(Mode mode, int backlog) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      (mode == Mode::kListening && ::listen(fd_, backlog) != 0) ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ADD_FAILURE() << "cannot set up a loopback socket: " << std::strerror(errno);
    if (fd_ >= 0) ::close(fd_);
    // A constructor that returns early still gets its destructor run, so -1 keeps the descriptor
    // from being closed twice.
    fd_ = -1;
    return;
  }
  port_ = ntohs(addr.sin_port);
}

LoopbackSocket::~LoopbackSocket() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace mqtt::test
