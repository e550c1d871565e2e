// Internal to the client library.
// A byte stream to a peer (Transport) and the plain TCP one under it: connecting with a time
// limit, socket options, read and write deadlines, and the error texts of the TCP layer. The
// transport never sees a packet; SOCKS5 and the choice of a proxy sit on top of it.
#pragma once

#include <poll.h>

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
// Thread rule: one thread reads and one writes (the connection try's one thread both, through
// read() and write(); a live connection's reader and its write turn's holder through readNow()
// and writeNow(), which may run at once on two threads); close() and the deadline setters may
// be called from any thread.
// Error texts name the operation, the local and the peer address and the reason:
//   "read tcp 127.0.0.1:40000->127.0.0.1:1883: i/o timeout"
//   "read tcp 127.0.0.1:40000->127.0.0.1:1883: read: connection reset by peer"
//   "write tcp 127.0.0.1:40000->127.0.0.1:1883: write: broken pipe"
//   "read tcp ...: use of closed network connection" after close()
// Every kind of transport implements every call below: a live connection needs them all.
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
  // The readiness of the descriptor that a call which stopped short waits for. Either call may
  // need either: a TLS read may have to send, a TLS write to receive, before it can go on.
  enum class Wait : short { kNone = 0, kReadable = POLLIN, kWritable = POLLOUT };
  // What one such call did: `bytes` moved; `wait` when the next call would find nothing to do
  // until the descriptor shows that readiness (given beside bytes too, when the call knows it
  // has taken all there was); the error when the stream failed. A reader goes on until it is
  // told to wait: a transport may hold bytes of its own that no poll announces.
  struct Progress {
    size_t bytes = 0;
    Wait wait = Wait::kNone;
    std::optional<Error> error;
  };
  // The descriptor to poll; valid until the transport is destroyed.
  virtual int descriptor() const = 0;
  // What has arrived, up to `n` (> 0) bytes. 0 bytes with neither a wait nor an error: the
  // peer closed the stream in order.
  virtual Progress readNow(char* buf, size_t n) = 0;
  // As much of `bytes` as fits now, in order.
  virtual Progress writeNow(std::string_view bytes) = 0;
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
