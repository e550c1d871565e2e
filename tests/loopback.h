// A TCP socket on 127.0.0.1 at a port the system picks, for the tests' fake peers: listening
// (connections complete in the backlog whether or not anyone accepts them) or merely bound
// (connections are refused, and nothing else can take the port meanwhile).
#pragma once

#include <cstdint>
#include <string>

namespace mqtt::test {

// Owns its descriptor (close-on-exec). A set-up failure fails the running test and leaves
// fd() at -1. Thread rule: a value; fd() may be polled and accepted on from any thread.
class LoopbackSocket {
 public:
  enum class Mode { kListening, kBoundOnly };

  explicit LoopbackSocket(Mode mode, int backlog = 16);
  ~LoopbackSocket();
  LoopbackSocket(const LoopbackSocket&) = delete;
  LoopbackSocket& operator=(const LoopbackSocket&) = delete;

  int fd() const { return fd_; }
  uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

}  // namespace mqtt::test
