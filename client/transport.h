// Internal to the client library.
// A byte stream to a peer (Transport) and the plain TCP one under it: connecting with a time
// limit, socket options, read and write deadlines, and the error texts of the TCP layer. The
// transport never sees a packet; SOCKS5 and the choice of a proxy sit on top of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "clock.h"
#include "error.h"

namespace mqtt {

// A connected byte stream. Owned by one connection (or one connection try).
// Thread rule: one thread reads and any threads write (write() calls take turns, each call's
// bytes go out together; writeNow() callers keep their own turns, and never beside write());
// close() and the deadline setters may be called from any thread.
// Error texts name the operation, the local and the peer address and the reason:
//   "read tcp 127.0.0.1:40000->127.0.0.1:1883: i/o timeout"
//   "read tcp 127.0.0.1:40000->127.0.0.1:1883: read: connection reset by peer"
//   "write tcp 127.0.0.1:40000->127.0.0.1:1883: write: broken pipe"
//   "read tcp ...: use of closed network connection" after close()
class Transport {
 public:
  virtual ~Transport() = default;

  // Reads what is there, up to `n` bytes, waiting for at least one. Gives the count, 0 when
  // the peer has closed the stream in order, or the error.
  virtual Result<size_t> read(char* buf, size_t n) = 0;

  // Writes every byte of `bytes`, or gives the error.
  [[nodiscard]] virtual std::optional<Error> write(std::string_view bytes) = 0;

  // A deadline for reads and for writes; std::nullopt clears it. A call that passes its
  // deadline fails with "... i/o timeout". A call already waiting keeps the deadline it
  // started its wait with and takes up a new one at its next wait; close() ends it at once.
  virtual void setReadDeadline(std::optional<Clock::time_point> deadline) = 0;
  virtual void setWriteDeadline(std::optional<Clock::time_point> deadline) = 0;

  // Ends the stream at once: blocked and later reads and writes fail with
  // "use of closed network connection". Safe to call more than once.
  virtual void close() = 0;

  // For an event loop, once the connection is up: the calls below never wait, and the
  // deadlines do not apply to them.
  //
  // What one such call did: `bytes` moved; `wouldBlock` when it stopped because the socket had
  // no data or no room (then wait for the descriptor); the error when the stream failed.
  struct Progress {
    size_t bytes = 0;
    bool wouldBlock = false;
    std::optional<Error> error;
  };
  // A transport that only ever serves a connection try (a test's scripted one) may leave them
  // out: it then has no descriptor, and both calls fail.
  //
  // The descriptor to poll; valid until the transport is destroyed.
  virtual int descriptor() const { return -1; }
  // What has arrived, up to `n` bytes. 0 bytes without wouldBlock or error: the peer closed
  // the stream in order.
  virtual Progress readNow(char* buf, size_t n);
  // As much of `bytes` as fits now, in order.
  virtual Progress writeNow(std::string_view bytes);
};

// Opens a TCP connection to host:port (an IP literal, or a name that is looked up), with
// no-delay on and TCP keep-alive on (15 s idle, 15 s interval, 9 probes), within `timeout`,
// the name lookup included. An IPv6 literal may name its interface after "%", by name or
// number ("fe80::1%eth0"); one that names no interface is no such host. On failure:
// "dial tcp 127.0.0.1:1883: connect: connection refused", "dial tcp 127.0.0.1:1883: i/o
// timeout", or the lookup's failure ("dial tcp: lookup NAME: no such host", "dial tcp: lookup
// NAME: i/o timeout").
Result<std::unique_ptr<Transport>> dialTcp(const std::string& host, uint16_t port,
                                           Clock::duration timeout);

}  // namespace mqtt
