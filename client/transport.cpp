// The plain TCP transport: name lookup, a connect bounded by a time limit, the socket options
// every connection carries, and a non-blocking socket read and written with per-direction
// deadlines. Every text this layer produces is formed here, in the helpers at the top; what a
// text means to a connection (a loss reason, a failed try) is for the layers above to decide.
#include "transport.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "mutex.h"

namespace mqtt {
namespace {

constexpr int kKeepAliveIdle = 15;      // seconds without traffic before the first probe
constexpr int kKeepAliveInterval = 15;  // seconds between probes
constexpr int kKeepAliveCount = 9;      // unanswered probes before the kernel gives up
// A try that has already found the peer's port to be our own gets another port; a few of
// those in a row cannot happen by chance, so the bound only guards against looping.
constexpr int kMaxSelfConnectRetries = 4;

std::string lowerFirst(std::string text) {
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// strerror_r comes in two shapes (GNU gives a pointer, POSIX an int); these pick the text from
// either without caring which one the C library declared.
[[maybe_unused]] const char* strerrorText(int rc, const char* buf) {
  return rc == 0 ? buf : "unknown error";
}
[[maybe_unused]] const char* strerrorText(const char* text, const char*) { return text; }

// The system's text for an errno value, as this program prints it: "connection refused".
std::string sysText(int err) {
  char buf[128] = {};
  return lowerFirst(strerrorText(strerror_r(err, buf, sizeof buf), buf));
}

std::string formatAddress(const sockaddr_storage& addr) {
  char host[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    // Dotted decimal by hand, as inet_ntop gives it: glibc's goes through printf, whose code
    // and tables nothing else of a normal run touches.
    const auto& in4 = reinterpret_cast<const sockaddr_in&>(addr);
    const uint32_t a = ntohl(in4.sin_addr.s_addr);
    std::string text;
    text.reserve(21);
    for (int shift = 24; shift >= 0; shift -= 8) {
      text += std::to_string((a >> shift) & 0xff);
      text += shift > 0 ? '.' : ':';
    }
    return text + std::to_string(ntohs(in4.sin_port));
  }
  if (addr.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(addr);
    inet_ntop(AF_INET6, &in6.sin6_addr, host, sizeof host);
    // Appended piecewise: g++ 12 warns falsely (-Wrestrict) on "[" + std::string(host).
    std::string text;
    text.reserve(64);
    text += '[';
    text += host;
    if (in6.sin6_scope_id != 0) {
      char ifname[IF_NAMESIZE] = {};
      text += "%";
      text += if_indextoname(in6.sin6_scope_id, ifname) != nullptr
                  ? std::string(ifname)
                  : std::to_string(in6.sin6_scope_id);
    }
    return text + "]:" + std::to_string(ntohs(in6.sin6_port));
  }
  return "?";
}

// Failures of one connect: "dial tcp 127.0.0.1:1883: connect: connection refused".
Error dialError(const std::string& address, const std::string& reason) {
  return Error("dial tcp " + address + ": " + reason);
}
Error dialSysError(const std::string& address, const char* call, int err) {
  return dialError(address, std::string(call) + ": " + sysText(err));
}
constexpr const char* kTimeoutText = "i/o timeout";

// Time left until `deadline` as a poll(2) timeout: -1 for none, rounded up so that a wait
// never ends just short of its deadline and spins on a zero timeout.
int pollTimeout(std::optional<Clock::time_point> deadline) {
  if (!deadline) return -1;
  auto left = *deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<decltype(ms)>(ms, INT_MAX));
}

bool passed(std::optional<Clock::time_point> deadline) {
  return deadline && Clock::now() >= *deadline;
}

// A deadline that is `timeout` from now, or none when that lies beyond the clock's range.
std::optional<Clock::time_point> deadlineAfter(Clock::duration timeout) {
  auto now = Clock::now();
  if (timeout >= Clock::time_point::max() - now) return std::nullopt;
  return now + timeout;
}

class TcpTransport final : public Transport {
 public:
  TcpTransport(int fd, std::string local, std::string remote)
      : fd_(fd),
        readPrefix_("read tcp " + local + "->" + remote + ": "),
        writePrefix_("write tcp " + local + "->" + remote + ": ") {}

  // The descriptor is released only here, never in close(): a thread still inside read or
  // write could otherwise reach a number the process has meanwhile given to another file.
  ~TcpTransport() override { ::close(fd_); }

  TcpTransport(const TcpTransport&) = delete;
  TcpTransport& operator=(const TcpTransport&) = delete;

  Result<size_t> read(char* buf, size_t n) override {
    if (n == 0) return size_t{0};  // nothing asked for: no wait, and no claim of an end
    for (;;) {
      auto deadline = readDeadline();
      Progress p = readSome(buf, n, deadline);
      if (p.error) return *std::move(p.error);
      if (p.bytes > 0 || p.wait == Wait::kNone) return p.bytes;
      if (auto waitErr = waitFor(POLLIN, deadline)) return Error(readPrefix_ + *waitErr);
    }
  }

  std::optional<Error> write(std::string_view bytes) override {
    for (;;) {
      auto deadline = writeDeadline();
      Progress p = writeSome(bytes, deadline);
      if (p.error) return p.error;
      bytes.remove_prefix(p.bytes);
      if (bytes.empty()) return std::nullopt;
      if (auto waitErr = waitFor(POLLOUT, deadline)) return Error(writePrefix_ + *waitErr);
    }
  }

  int descriptor() const override { return fd_; }

  Progress readNow(char* buf, size_t n) override {
    if (n == 0) {
      Progress p;
      p.wait = Wait::kReadable;  // nothing asked for is no claim of an end
      return p;
    }
    return readSome(buf, n, std::nullopt);
  }

  Progress writeNow(std::string_view bytes) override { return writeSome(bytes, std::nullopt); }

  void setReadDeadline(std::optional<Clock::time_point> deadline) override {
    MutexLock lock(mu_);
    readDeadline_ = deadline;
  }

  void setWriteDeadline(std::optional<Clock::time_point> deadline) override {
    MutexLock lock(mu_);
    writeDeadline_ = deadline;
  }

  void close() override {
    if (closed_.exchange(true)) return;
    // shutdown, not close: it wakes a reader or writer blocked in poll on this socket and
    // leaves the descriptor valid for them until the destructor.
    ::shutdown(fd_, SHUT_RDWR);
  }

 private:
  static constexpr const char* kClosedText = "use of closed network connection";

  // The one read and the one write of the socket, which never wait: the blocking calls wait
  // for the descriptor between them, the event loop polls it itself. Each stops with what has
  // moved, at a closed transport, at a passed deadline (none for the loop), when the socket has
  // no data or no room (a wait), or at a failure; a signal is no reason to stop.
  //
  // readSome(): what has arrived, up to `n` (> 0) bytes. 0 bytes, neither a wait nor an
  // error: the peer closed the stream in order. A read that did not fill `n` emptied the
  // socket's queue, so it says so: the next would only find EAGAIN.
  Progress readSome(char* buf, size_t n, std::optional<Clock::time_point> deadline) const {
    Progress p;
    for (;;) {
      if (stopped(p, readPrefix_, deadline)) return p;
      ssize_t got = ::recv(fd_, buf, n, 0);
      if (got > 0) {
        p.bytes = static_cast<size_t>(got);
        if (p.bytes < n) p.wait = Wait::kReadable;
        return p;
      }
      // close() shuts the socket down, which a reader sees as an end of stream; it must be
      // told apart from the peer's own orderly close.
      if (got == 0) {
        if (closed_.load()) p.error = Error(readPrefix_ + kClosedText);
        return p;
      }
      int err = errno;
      if (err == EINTR) continue;
      noteStop(p, err, Wait::kReadable, readPrefix_, "read: ");
      return p;
    }
  }

  // writeSome(): as much of `bytes` as the socket takes, in order; p.bytes == bytes.size() once
  // all of it is written. An empty write still meets the closed transport and the deadline.
  Progress writeSome(std::string_view bytes, std::optional<Clock::time_point> deadline) const {
    Progress p;
    for (;;) {
      if (stopped(p, writePrefix_, deadline)) return p;
      // MSG_NOSIGNAL: a peer that has gone must give EPIPE here, not SIGPIPE to the process.
      ssize_t put = ::send(fd_, bytes.data() + p.bytes, bytes.size() - p.bytes, MSG_NOSIGNAL);
      if (put >= 0) {
        p.bytes += static_cast<size_t>(put);
        if (p.bytes == bytes.size()) return p;
        continue;
      }
      int err = errno;
      if (err == EINTR) continue;
      noteStop(p, err, Wait::kWritable, writePrefix_, "write: ");
      return p;
    }
  }

  // Before each system call: a closed transport, then a passed deadline, ends the call.
  bool stopped(Progress& p, const std::string& prefix,
               std::optional<Clock::time_point> deadline) const {
    if (closed_.load()) {
      p.error = Error(prefix + kClosedText);
    } else if (passed(deadline)) {
      p.error = Error(prefix + kTimeoutText);
    }
    return p.error.has_value();
  }

  // Why a call stopped, from its errno (never EINTR): no data or no room (so it waits for
  // `ready`), or a failure of the stream, which after close() is the closed transport's.
  void noteStop(Progress& p, int err, Wait ready, const std::string& prefix,
                const char* call) const {
    if (err == EAGAIN || err == EWOULDBLOCK) {
      p.wait = ready;
    } else {
      p.error = Error(prefix + (closed_.load() ? kClosedText : call + sysText(err)));
    }
  }

  std::optional<Clock::time_point> readDeadline() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return readDeadline_;
  }

  std::optional<Clock::time_point> writeDeadline() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return writeDeadline_;
  }

  // Waits until the socket may be ready for `events` or the deadline has come; the caller
  // then retries its call, which tells which of the two it was. Gives the reason text of a
  // failed poll.
  std::optional<std::string> waitFor(short events, std::optional<Clock::time_point> deadline) {
    pollfd p{fd_, events, 0};
    if (::poll(&p, 1, pollTimeout(deadline)) < 0 && errno != EINTR) {
      return std::string("poll: ") + sysText(errno);
    }
    return std::nullopt;
  }

  // Set in the constructor, never changed.
  const int fd_;
  const std::string readPrefix_;   // "read tcp L->R: "
  const std::string writePrefix_;  // "write tcp L->R: "

  // A lone flag, read on every call by every thread; it guards nothing else, so it needs
  // no lock.
  std::atomic<bool> closed_{false};

  // Guarded by mu_, which is held only for a moment: never across a system call, so a deadline
  // can be changed while a call waits.
  Mutex mu_;
  std::optional<Clock::time_point> readDeadline_ GUARDED_BY(mu_);
  std::optional<Clock::time_point> writeDeadline_ GUARDED_BY(mu_);
};

// Sets the options every connection carries. Gives the errno of the first that fails, or 0.
int setOptions(int fd) {
  const int on = 1;
  const std::pair<int, int> options[] = {
      {IPPROTO_TCP, TCP_NODELAY},
      {SOL_SOCKET, SO_KEEPALIVE},
  };
  for (auto [level, name] : options) {
    if (::setsockopt(fd, level, name, &on, sizeof on) != 0) return errno;
  }
  const std::pair<int, int> keepAlive[] = {
      {TCP_KEEPIDLE, kKeepAliveIdle},
      {TCP_KEEPINTVL, kKeepAliveInterval},
      {TCP_KEEPCNT, kKeepAliveCount},
  };
  for (auto [name, value] : keepAlive) {
    if (::setsockopt(fd, IPPROTO_TCP, name, &value, sizeof value) != 0) return errno;
  }
  return 0;
}

struct Endpoint {
  sockaddr_storage addr{};
  socklen_t len = 0;
};

// One connect to one address, finished by `deadline` (none: as long as the kernel tries).
Result<std::unique_ptr<Transport>> connectTo(const Endpoint& to,
                                             std::optional<Clock::time_point> deadline) {
  const std::string address = formatAddress(to.addr);
  for (int attempt = 0;; ++attempt) {
    int fd = ::socket(to.addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) return dialSysError(address, "socket", errno);
    // The descriptor is closed on every way out of this try but success.
    auto fail = [fd](Error e) -> Result<std::unique_ptr<Transport>> {
      ::close(fd);
      return e;
    };
    if (int err = setOptions(fd)) return fail(dialSysError(address, "setsockopt", err));

    // A non-blocking connect interrupted by a signal still goes on in the kernel, so EINTR
    // is waited out like EINPROGRESS.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to.addr), to.len) != 0 &&
        errno != EINPROGRESS && errno != EINTR) {
      return fail(dialSysError(address, "connect", errno));
    }
    for (;;) {
      pollfd p{fd, POLLOUT, 0};
      int ready = ::poll(&p, 1, pollTimeout(deadline));
      if (ready > 0) break;
      if (ready < 0 && errno != EINTR) return fail(dialSysError(address, "poll", errno));
      if (passed(deadline)) return fail(dialError(address, kTimeoutText));
    }
    int soError = 0;
    socklen_t soLen = sizeof soError;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &soLen) != 0) soError = errno;
    if (soError != 0) return fail(dialSysError(address, "connect", soError));

    Endpoint local, peer;
    local.len = peer.len = sizeof(sockaddr_storage);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local.addr), &local.len);
    std::string peerText = address;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer.addr), &peer.len) == 0) {
      peerText = formatAddress(peer.addr);
    }
    std::string localText = formatAddress(local.addr);
    // Dialling a free port of this host can pick that very port as the local one, and TCP's
    // simultaneous open then connects the socket to itself: nobody is listening, so try anew.
    if (localText == peerText && attempt < kMaxSelfConnectRetries) {
      ::close(fd);
      continue;
    }
    return std::unique_ptr<Transport>(new TcpTransport(fd, localText, peerText));
  }
}

// The index of the interface a zone names, by name ("eth0") or by number ("2"); 0 when no
// interface has that name and the zone is no number.
unsigned zoneIndex(const std::string& zone) {
  // if_nametoindex reads a C string: a NUL inside would name another interface.
  if (zone.empty() || zone.find('\0') != std::string::npos) return 0;
  if (unsigned index = if_nametoindex(zone.c_str()); index != 0) return index;
  unsigned long long number = 0;
  for (char c : zone) {
    if (c < '0' || c > '9') return 0;
    number = number * 10 + static_cast<unsigned>(c - '0');
    if (number > UINT32_MAX) return 0;
  }
  return static_cast<unsigned>(number);
}

// An IP literal, read without a lookup.
struct Literal {
  Endpoint endpoint;
  bool knownZone = true;  // false: an IPv6 address whose zone names no interface
};

// The host as an address, when it is an IP literal ("[::1]" too). An IPv6 address may carry a
// zone after "%" ("fe80::1%eth0"), which becomes its scope: the address parser itself takes no
// zone, and the resolver would look "fe80::1%eth0" up as a name.
std::optional<Literal> numericEndpoint(std::string host, uint16_t port) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  Literal literal;
  Endpoint& e = literal.endpoint;
  auto& in4 = reinterpret_cast<sockaddr_in&>(e.addr);
  if (inet_pton(AF_INET, host.c_str(), &in4.sin_addr) == 1) {
    in4.sin_family = AF_INET;
    in4.sin_port = htons(port);
    e.len = sizeof(sockaddr_in);
    return literal;
  }
  std::optional<std::string> zone;
  if (size_t percent = host.find('%'); percent != std::string::npos) {
    zone = host.substr(percent + 1);
    host.resize(percent);
  }
  auto& in6 = reinterpret_cast<sockaddr_in6&>(e.addr);
  if (inet_pton(AF_INET6, host.c_str(), &in6.sin6_addr) != 1) return std::nullopt;
  in6.sin6_family = AF_INET6;
  in6.sin6_port = htons(port);
  e.len = sizeof(sockaddr_in6);
  if (zone) {
    in6.sin6_scope_id = zoneIndex(*zone);
    literal.knownZone = in6.sin6_scope_id != 0;
  }
  return literal;
}

// One getaddrinfo call and what it gave; `found` is freed with the answer.
struct Answer {
  int rc = EAI_SYSTEM;
  int err = 0;  // errno, copied at once: for EAI_SYSTEM it holds the reason
  addrinfo* found = nullptr;
  Answer() = default;
  Answer(const Answer&) = delete;
  Answer& operator=(const Answer&) = delete;
  ~Answer() {
    if (found != nullptr) ::freeaddrinfo(found);
  }
};

void resolve(const std::string& host, uint16_t port, Answer& out) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  const std::string service = std::to_string(port);
  out.rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &out.found);
  out.err = errno;
}

// A lookup that a dial can leave behind. getaddrinfo has no time limit of its own, so it runs
// on a thread of its own; a dial whose deadline comes first walks away, and the thread, which
// shares this record, frees the answer whenever it comes.
struct PendingLookup {
  Mutex mu;
  CondVar cv;
  bool done GUARDED_BY(mu) = false;
  Answer answer;  // written by the lookup thread before `done`, read after it
};

Result<std::vector<Endpoint>> lookup(const std::string& host, uint16_t port,
                                     std::optional<Clock::time_point> deadline) {
  const std::string prefix = "dial tcp: lookup " + host + ": ";
  // The system's parsers stop at a NUL, so "::1\0..." would reach an address the text does not
  // name; such a text names no host at all.
  if (host.find('\0') != std::string::npos) return Error(prefix + "no such host");
  if (auto literal = numericEndpoint(host, port)) {
    // Said without asking the resolver, which would send the text to a name server.
    if (!literal->knownZone) return Error(prefix + "no such host");
    return std::vector<Endpoint>{literal->endpoint};
  }
  if (passed(deadline)) return Error(prefix + kTimeoutText);
  auto pending = std::make_shared<PendingLookup>();
  bool onThread = false;
  if (deadline) {
    try {
      std::thread([pending, host, port] {
        resolve(host, port, pending->answer);
        {
          MutexLock lock(pending->mu);
          pending->done = true;
        }
        pending->cv.notifyAll();
      }).detach();
      onThread = true;
    } catch (const std::system_error&) {
      // No thread to spare: look up here, as a dial without a deadline does.
    }
  }
  if (onThread) {
    MutexLock lock(pending->mu);
    if (!pending->cv.waitUntil(lock, *deadline,
                               [&]() REQUIRES(pending->mu) { return pending->done; })) {
      return Error(prefix + kTimeoutText);
    }
  } else {
    resolve(host, port, pending->answer);
  }
  const Answer& a = pending->answer;
  if (a.rc != 0) {
    std::string reason;
    if (a.rc == EAI_NONAME
#ifdef EAI_NODATA
        || a.rc == EAI_NODATA
#endif
    ) {
      reason = "no such host";
    } else if (a.rc == EAI_SYSTEM) {
      reason = sysText(a.err);
    } else {
      reason = lowerFirst(gai_strerror(a.rc));
    }
    return Error(prefix + reason);
  }
  std::vector<Endpoint> out;
  for (const addrinfo* ai = a.found; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    Endpoint e;
    std::memcpy(&e.addr, ai->ai_addr, ai->ai_addrlen);
    e.len = ai->ai_addrlen;
    out.push_back(e);
  }
  if (out.empty()) return Error(prefix + "no such host");
  return out;
}

}  // namespace

Result<std::unique_ptr<Transport>> dialTcp(const std::string& host, uint16_t port,
                                           Clock::duration timeout) {
  const auto deadline = deadlineAfter(timeout);
  auto endpoints = lookup(host, port, deadline);
  if (!endpoints) return endpoints.error();
  std::optional<Error> firstError;
  const size_t count = endpoints->size();
  for (size_t i = 0; i < count; ++i) {
    if (passed(deadline)) {
      if (!firstError) firstError = dialError(formatAddress((*endpoints)[i].addr), kTimeoutText);
      break;
    }
    // Each address left gets its share of the time left, so that one that never answers
    // cannot use up the time of those after it; the last one gets all that remains.
    auto tryDeadline = deadline;
    if (deadline && i + 1 < count) {
      auto share = (*deadline - Clock::now()) / static_cast<int>(count - i);
      tryDeadline = Clock::now() + std::max<Clock::duration>(share, std::chrono::seconds(2));
      tryDeadline = std::min(*tryDeadline, *deadline);
    }
    auto conn = connectTo((*endpoints)[i], tryDeadline);
    if (conn) return conn;
    // The first failure is the one reported: it concerns the address the lookup preferred.
    if (!firstError) firstError = conn.error();
  }
  return *firstError;
}

}  // namespace mqtt
