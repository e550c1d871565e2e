// The TCP transport against real sockets on loopback: the exact texts of each failure, with
// the addresses the kernel actually used, IPv6 zones, and the behaviour under close, deadlines,
// signals, in the blocking calls and in those that never wait. Servers
// are plain sockets of the test, on port 0.
#include "transport.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace mqtt {
namespace {

using namespace std::chrono_literals;

constexpr auto kWait = 5s;  // bound on every wait for the other side

// Formatted independently of the code under test (by getnameinfo), from what the kernel
// reports.
std::string addressText(const sockaddr_storage& a, socklen_t len) {
  char host[NI_MAXHOST] = {}, port[NI_MAXSERV] = {};
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&a), len, host, sizeof host, port, sizeof port,
                  NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return "";
  }
  if (a.ss_family == AF_INET6) return "[" + std::string(host) + "]:" + port;
  return std::string(host) + ":" + port;
}

std::string localOf(int fd) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return "";
  return addressText(a, len);
}

std::string peerOf(int fd) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return "";
  return addressText(a, len);
}

bool readable(int fd, std::chrono::milliseconds within) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, static_cast<int>(within.count())) == 1;
}

// A listening socket on loopback, port 0.
class Listener {
 public:
  explicit Listener(int family = AF_INET, int backlog = 16, int receiveBuffer = 0)
      : family_(family) {
    fd_ = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    if (receiveBuffer > 0) {  // inherited by accepted sockets; set before listen
      setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    sockaddr_storage a{};
    socklen_t len;
    if (family == AF_INET) {
      auto& in4 = reinterpret_cast<sockaddr_in&>(a);
      in4.sin_family = AF_INET;
      in4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof in4;
    } else {
      auto& in6 = reinterpret_cast<sockaddr_in6&>(a);
      in6.sin6_family = AF_INET6;
      in6.sin6_addr = in6addr_loopback;
      len = sizeof in6;
    }
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd_, backlog) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Listener() { close(); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  bool ok() const { return fd_ >= 0; }
  std::string host() const { return family_ == AF_INET ? "127.0.0.1" : "::1"; }
  uint16_t port() const {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.ss_family == AF_INET ? reinterpret_cast<sockaddr_in&>(a).sin_port
                                        : reinterpret_cast<sockaddr_in6&>(a).sin6_port);
  }
  std::string address() const { return localOf(fd_); }

  // One connection, or -1 when none arrives in time.
  int accept() {
    if (!readable(fd_, std::chrono::duration_cast<std::chrono::milliseconds>(kWait))) return -1;
    return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int family_;
  int fd_ = -1;
};

// A dialled transport and the server's end of it.
struct Pair {
  std::unique_ptr<Transport> client;
  int server = -1;
  std::string clientAddress;  // as the server sees its peer
  std::string serverAddress;

  Pair() = default;
  Pair(Pair&& o) noexcept
      : client(std::move(o.client)),
        server(std::exchange(o.server, -1)),
        clientAddress(std::move(o.clientAddress)),
        serverAddress(std::move(o.serverAddress)) {}
  ~Pair() {
    if (server >= 0) close(server);
  }

  std::string prefix(const char* op) const {
    return std::string(op) + " tcp " + clientAddress + "->" + serverAddress + ": ";
  }
};

Pair connectPair(Listener& l) {
  Pair p;
  auto dialled = dialTcp(l.host(), l.port(), kWait);
  EXPECT_TRUE(dialled.ok()) << dialled.error().text();
  if (!dialled.ok()) return p;
  p.client = std::move(*dialled);
  p.server = l.accept();
  EXPECT_GE(p.server, 0);
  p.clientAddress = peerOf(p.server);
  p.serverAddress = localOf(p.server);
  return p;
}

// Waits until the thread `tid` sleeps in the kernel: a reader or writer blocked in its wait.
bool sleeping(pid_t tid) {
  auto until = std::chrono::steady_clock::now() + kWait;
  while (std::chrono::steady_clock::now() < until) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S') {
      return true;
    }
    std::this_thread::yield();
  }
  return false;
}

pid_t threadId() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// The descriptor of this process whose local and peer addresses are the given ones.
int findSocket(const std::string& local, const std::string& peer) {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int found = -1;
  while (dirent* entry = readdir(dir)) {
    int fd = std::atoi(entry->d_name);
    if (fd <= 2) continue;
    if (localOf(fd) == local && peerOf(fd) == peer) found = fd;
  }
  closedir(dir);
  return found;
}

// Dialling a port with nothing behind it: the kernel's refusal, in the form the user reads.
TEST(TransportDial, RefusedGivesExactText) {
  struct Row {
    const char* name;
    int family;
    std::string host;  // as handed to dialTcp
    std::string shown;
  } rows[] = {
      {"ipv4", AF_INET, "127.0.0.1", "127.0.0.1"},
      {"ipv6", AF_INET6, "::1", "[::1]"},
      {"ipv6 in brackets", AF_INET6, "[::1]", "[::1]"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Listener l(row.family);
    if (!l.ok()) {
      ADD_FAILURE() << "no loopback listener for this family";
      continue;
    }
    uint16_t port = l.port();
    l.close();  // the port is now free, and connections to it are refused
    auto r = dialTcp(row.host, port, kWait);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "dial tcp " + row.shown + ":" + std::to_string(port) +
                                    ": connect: connection refused");
  }
}

// An IPv6 address's zone names the interface that reaches it, by name or by number, and is
// the socket address's scope (the refusal's text shows it, read back from the address the
// connect was given). A zone that names no interface is answered like an unknown host.
TEST(TransportDial, ZoneOfAnIPv6AddressIsItsScope) {
  const std::string lo = std::to_string(if_nametoindex("lo"));
  ASSERT_NE(lo, "0") << "no loopback interface named lo";
  struct Row {
    const char* name;
    std::string host;  // as handed to dialTcp
    std::string want;  // "" for a connection, else the text with PORT for the port
  } rows[] = {
      {"loopback zone, listened on", "::1%lo", ""},
      {"zone by name", "::1%lo", "dial tcp [::1%lo]:PORT: connect: connection refused"},
      {"zone by number", "::1%" + lo, "dial tcp [::1%lo]:PORT: connect: connection refused"},
      {"zone in brackets", "[::1%lo]", "dial tcp [::1%lo]:PORT: connect: connection refused"},
      {"number of no interface", "::1%4000000000",
       "dial tcp [::1%4000000000]:PORT: connect: connection refused"},
      {"unknown interface", "::1%nosuch0", "dial tcp: lookup ::1%nosuch0: no such host"},
      {"empty zone", "::1%", "dial tcp: lookup ::1%: no such host"},
      {"number beyond 32 bits", "::1%4294967296", "dial tcp: lookup ::1%4294967296: no such host"},
      {"NUL inside the zone", std::string("::1%lo\0x", 8),
       "dial tcp: lookup " + std::string("::1%lo\0x", 8) + ": no such host"},
      {"NUL inside the address", std::string("::1\0:2", 6),
       "dial tcp: lookup " + std::string("::1\0:2", 6) + ": no such host"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Listener l(AF_INET6);
    ASSERT_TRUE(l.ok()) << "no IPv6 loopback listener";
    uint16_t port = l.port();
    if (row.want.empty()) {
      auto r = dialTcp(row.host, port, kWait);
      EXPECT_TRUE(r.ok()) << r.error().text();
      continue;
    }
    l.close();  // the port is now free, and connections to it are refused
    auto r = dialTcp(row.host, port, kWait);
    ASSERT_FALSE(r.ok());
    std::string want = row.want;
    if (size_t at = want.find("PORT"); at != std::string::npos) {
      want.replace(at, 4, std::to_string(port));
    }
    EXPECT_EQ(r.error().text(), want);
  }
}

// A listener whose accept queue is full drops further SYNs, so the dial can only time out.
// The queue takes one connection at backlog 0; should a kernel keep accepting anyway, the
// test is skipped rather than left to depend on timing.
TEST(TransportDial, TimeoutGivesIoTimeout) {
  Listener l(AF_INET, 0);
  ASSERT_TRUE(l.ok());
  const auto timeout = 300ms;
  std::vector<std::unique_ptr<Transport>> queued;
  for (int i = 0; i < 8; ++i) {
    auto start = std::chrono::steady_clock::now();
    auto r = dialTcp("127.0.0.1", l.port(), timeout);
    auto took = std::chrono::steady_clock::now() - start;
    if (r.ok()) {
      queued.push_back(std::move(*r));
      continue;
    }
    EXPECT_EQ(r.error().text(), "dial tcp " + l.address() + ": i/o timeout");
    EXPECT_GE(took, timeout);
    EXPECT_LT(took, timeout + 2s);
    return;
  }
  GTEST_SKIP() << "the kernel accepted every connection; no dropped SYN to time out on";
}

TEST(TransportDial, TimeoutAlreadyPassedFailsWithoutConnecting) {
  Listener l;
  ASSERT_TRUE(l.ok());
  auto r = dialTcp("127.0.0.1", l.port(), 0s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "dial tcp " + l.address() + ": i/o timeout");
}

// Where a child's name lookups go.
enum class Resolver {
  kSystem,     // the machine's configuration; its resolver is unreachable from the namespace
  kFilesOnly,  // /etc/hosts alone
  kSilentDns,  // DNS only, to a server on the namespace's loopback that never answers
};

struct Dialed {
  std::string text;  // the dial's error text, "" on success
  std::chrono::milliseconds took;
};

// A file with `text` in it, removed with the object.
class TempFile {
 public:
  explicit TempFile(const std::string& text) {
    int fd = mkstemp(path_);
    ok_ = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (fd >= 0) close(fd);
  }
  ~TempFile() { unlink(path_); }
  bool ok() const { return ok_; }
  const char* path() const { return path_; }

 private:
  char path_[64] = "/tmp/transport-test-XXXXXX";
  bool ok_ = false;
};

// In the child: loopback up, and a UDP socket on 127.0.0.1:53 that takes queries and never
// answers them. Left open until the child exits.
bool silentDnsServer() {
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  if (s < 0) return false;
  ifreq lo{};
  std::strncpy(lo.ifr_name, "lo", IFNAMSIZ - 1);
  if (ioctl(s, SIOCGIFFLAGS, &lo) != 0) return false;
  lo.ifr_flags = static_cast<short>(lo.ifr_flags | IFF_UP);
  if (ioctl(s, SIOCSIFFLAGS, &lo) != 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(53);
  return bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

// Runs dialTcp(host, timeout) in a child process inside network and mount namespaces of its
// own, where no query can leave the machine, with name lookups configured by `resolver`.
// Gives what the dial gave, or std::nullopt when namespaces are not available here.
std::optional<Dialed> dialInPrivateNetwork(const std::string& host, Resolver resolver,
                                           std::chrono::milliseconds timeout = 2000ms) {
  TempFile nsswitch(resolver == Resolver::kSilentDns ? "hosts: dns\n" : "hosts: files\n");
  TempFile resolvConf("nameserver 127.0.0.1\noptions timeout:5 attempts:1\n");
  int out[2];
  if (!nsswitch.ok() || !resolvConf.ok() || pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  pid_t child = fork();
  if (child == 0) {
    close(out[0]);
    std::string result = "\x01";  // no namespace for us: skip
    auto bind = [](const TempFile& f, const char* over) {
      return mount(f.path(), over, nullptr, MS_BIND, nullptr) == 0;
    };
    if (unshare(CLONE_NEWNET | CLONE_NEWNS) == 0 &&
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
        (resolver == Resolver::kSystem || bind(nsswitch, "/etc/nsswitch.conf")) &&
        (resolver != Resolver::kSilentDns ||
         (bind(resolvConf, "/etc/resolv.conf") && silentDnsServer()))) {
      const auto start = std::chrono::steady_clock::now();
      auto r = dialTcp(host, 1883, timeout);
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - start);
      result = std::to_string(took.count()) + " " + (r.ok() ? "" : r.error().text());
    }
    ssize_t ignored = ::write(out[1], result.data(), result.size());
    (void)ignored;
    _exit(0);
  }
  close(out[1]);
  std::string got;
  char buf[256];
  while (child > 0 &&
         readable(out[0], std::chrono::duration_cast<std::chrono::milliseconds>(kWait))) {
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  if (child > 0) {
    kill(child, SIGKILL);  // already gone unless it hung
    waitpid(child, nullptr, 0);
  }
  if (child < 0 || got == "\x01") return std::nullopt;
  size_t space = got.find(' ');
  // A dial that hangs is a failure to show, not a reason to skip.
  if (space == std::string::npos) return Dialed{"(the dial did not end within 5 s)", kWait};
  return Dialed{got.substr(space + 1), std::chrono::milliseconds(std::atol(got.c_str()))};
}

// A lookup never reaches the network here: the child has a network of its own, so the only
// resolver it might ask is unreachable (a temporary failure), or it asks no resolver at all
// and the name is simply unknown.
TEST(TransportDial, FailedLookupNamesTheHost) {
  struct Row {
    const char* name;
    Resolver resolver;
    std::string want;
  } rows[] = {
      {"unknown name", Resolver::kFilesOnly, "dial tcp: lookup no-such-host.invalid: no such host"},
      {"resolver unreachable", Resolver::kSystem,
       "dial tcp: lookup no-such-host.invalid: temporary failure in name resolution"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto dialed = dialInPrivateNetwork("no-such-host.invalid", row.resolver);
    if (!dialed) GTEST_SKIP() << "needs network and mount namespaces (root)";
    EXPECT_EQ(dialed->text, row.want);
  }
}

// A resolver that never answers would hold the lookup for its own 5 s timeout; the dial's
// timeout bounds the lookup like the rest of the dial.
TEST(TransportDial, LookupIsBoundedByTheDialTimeout) {
  auto dialed = dialInPrivateNetwork("proxy.example", Resolver::kSilentDns, 300ms);
  if (!dialed) GTEST_SKIP() << "needs network and mount namespaces (root)";
  EXPECT_EQ(dialed->text, "dial tcp: lookup proxy.example: i/o timeout");
  EXPECT_GE(dialed->took, 300ms);
  EXPECT_LT(dialed->took, 2s) << dialed->took.count() << " ms";
}

// These options are the connection's contract with the broker, so they are read back from
// the very socket the transport uses.
TEST(TransportDial, SetsNoDelayAndKeepAlive) {
  Listener l;
  ASSERT_TRUE(l.ok());
  Pair p = connectPair(l);
  ASSERT_TRUE(p.client);
  int fd = findSocket(p.clientAddress, p.serverAddress);
  ASSERT_GE(fd, 0) << "no socket of this process from " << p.clientAddress;
  struct Row {
    const char* name;
    int level, option, want;
  } rows[] = {
      {"no-delay", IPPROTO_TCP, TCP_NODELAY, 1}, {"keep-alive", SOL_SOCKET, SO_KEEPALIVE, 1},
      {"idle", IPPROTO_TCP, TCP_KEEPIDLE, 15},   {"interval", IPPROTO_TCP, TCP_KEEPINTVL, 15},
      {"count", IPPROTO_TCP, TCP_KEEPCNT, 9},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    int value = -1;
    socklen_t len = sizeof value;
    ASSERT_EQ(getsockopt(fd, row.level, row.option, &value, &len), 0);
    EXPECT_EQ(value, row.want);
  }
}

TEST(TransportRead, OrderlyCloseGivesZeroAfterTheData) {
  Listener l;
  Pair p = connectPair(l);
  ASSERT_TRUE(p.client);
  ASSERT_EQ(send(p.server, "abc", 3, 0), 3);
  close(std::exchange(p.server, -1));
  std::string got;
  char buf[16];
  for (int i = 0; i < 4 && got.size() < 3; ++i) {
    auto r = p.client->read(buf, sizeof buf);
    ASSERT_TRUE(r.ok()) << r.error().text();
    ASSERT_GT(*r, 0u);
    got.append(buf, *r);
  }
  EXPECT_EQ(got, "abc");
  for (int i = 0; i < 2; ++i) {  // the end of the stream stays the end
    auto r = p.client->read(buf, sizeof buf);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(*r, 0u);
  }
}

TEST(TransportRead, ResetByPeerGivesSystemText) {
  Listener l;
  Pair p = connectPair(l);
  ASSERT_TRUE(p.client);
  linger hard{1, 0};  // close with RST instead of FIN
  ASSERT_EQ(setsockopt(p.server, SOL_SOCKET, SO_LINGER, &hard, sizeof hard), 0);
  close(std::exchange(p.server, -1));
  char buf[16];
  auto r = p.client->read(buf, sizeof buf);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), p.prefix("read") + "read: connection reset by peer");
}

TEST(TransportRead, DeadlineGivesIoTimeoutAndClearingItRecovers) {
  Listener l;
  Pair p = connectPair(l);
  ASSERT_TRUE(p.client);
  const auto limit = 150ms;
  char buf[16];
  auto start = Clock::now();
  p.client->setReadDeadline(start + limit);
  auto r = p.client->read(buf, sizeof buf);
  auto took = Clock::now() - start;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), p.prefix("read") + "i/o timeout");
  EXPECT_GE(took, limit);
  EXPECT_LT(took, limit + 2s);

  // A timeout leaves the stream usable, and without a deadline a read waits for the data.
  p.client->setReadDeadline(std::nullopt);
  ASSERT_EQ(send(p.server, "ok", 2, 0), 2);
  std::string got;
  for (int i = 0; i < 2 && got.size() < 2; ++i) {
    auto more = p.client->read(buf, sizeof buf);
    ASSERT_TRUE(more.ok()) << more.error().text();
    got.append(buf, *more);
  }
  EXPECT_EQ(got, "ok");
}

// A signal that interrupts a blocked read (its handler installed without SA_RESTART) is no
// failure: the read waits on and gives the data that comes after it.
TEST(TransportRead, SignalDoesNotEndABlockedRead) {
  struct sigaction quiet {};
  quiet.sa_handler = [](int) {};
  sigemptyset(&quiet.sa_mask);
  struct sigaction before {};
  ASSERT_EQ(sigaction(SIGUSR1, &quiet, &before), 0);
  Listener l;
  Pair p = connectPair(l);
  ASSERT_TRUE(p.client);
  std::promise<std::pair<pthread_t, pid_t>> started;
  auto reader = started.get_future();
  auto result = std::async(std::launch::async, [&] {
    started.set_value({pthread_self(), threadId()});
    char buf[16];
    auto r = p.client->read(buf, sizeof buf);
    return r.ok() ? std::string(buf, *r) : "error: " + r.error().text();
  });
  ASSERT_EQ(reader.wait_for(kWait), std::future_status::ready);
  auto [thread, tid] = reader.get();
  EXPECT_TRUE(sleeping(tid)) << "the read never blocked";
  EXPECT_EQ(pthread_kill(thread, SIGUSR1), 0);
  EXPECT_TRUE(sleeping(tid)) << "the read did not wait on";
  ASSERT_EQ(send(p.server, "ab", 2, 0), 2);
  if (result.wait_for(kWait) != std::future_status::ready) {
    p.client->close();  // unblocks the read so the thread can be joined
    result.wait();
    FAIL() << "the read did not return the data";
  }
  EXPECT_EQ(result.get(), "ab");
  sigaction(SIGUSR1, &before, nullptr);
}

// The calls that never wait keep the stream's rules: no data yet is a wait for readable, not an
// end; a read that empties the socket says so beside its bytes, so that a reader need not ask
// once more to learn it; the deadlines, which are the blocking calls', do not apply; a full
// socket takes part of a write and waits for writable; the peer's orderly close is 0 bytes and
// no error; close() gives the closed text.
TEST(TransportNow, NeverWaitAndKeepTheStreamsRules) {
  Listener l;
  Pair p = connectPair(l);
  ASSERT_TRUE(p.client);
  Transport& t = *p.client;
  const auto within = std::chrono::duration_cast<std::chrono::milliseconds>(kWait);
  char buf[16];
  auto r = t.readNow(buf, sizeof buf);
  EXPECT_TRUE(r.wait == Transport::Wait::kReadable && r.bytes == 0 && !r.error)
      << "before any data";

  const auto past = Clock::now() - 1s;
  t.setReadDeadline(past);
  t.setWriteDeadline(past);
  ASSERT_EQ(send(p.server, "abc", 3, 0), 3);
  ASSERT_TRUE(readable(t.descriptor(), within));
  r = t.readNow(buf, sizeof buf);
  ASSERT_FALSE(r.error) << r.error->text();
  EXPECT_EQ(std::string(buf, r.bytes), "abc");
  EXPECT_EQ(r.wait, Transport::Wait::kReadable) << "a short read took all there was";
  // More than the buffer: a full read never claims to have taken all there was. The kernel may
  // hand the bytes over in pieces, so they are read until all 18 have come.
  ASSERT_EQ(send(p.server, "0123456789abcdefXY", 18, 0), 18);
  std::string got;
  for (int i = 0; i < 18 && got.size() < 18 && readable(t.descriptor(), within); ++i) {
    r = t.readNow(buf, sizeof buf);
    ASSERT_FALSE(r.error) << r.error->text();
    if (r.bytes == sizeof buf) {
      EXPECT_EQ(r.wait, Transport::Wait::kNone) << "more may be there";
    }
    got.append(buf, r.bytes);
  }
  EXPECT_EQ(got, "0123456789abcdefXY");

  const std::string big(64 << 20, 'x');  // more than both socket buffers take
  auto w = t.writeNow(big);
  ASSERT_FALSE(w.error) << w.error->text();
  EXPECT_EQ(w.wait, Transport::Wait::kWritable);
  EXPECT_GT(w.bytes, 0u);
  EXPECT_LT(w.bytes, big.size());

  ASSERT_EQ(shutdown(p.server, SHUT_WR), 0);  // the peer ends its direction in order
  ASSERT_TRUE(readable(t.descriptor(), within));
  r = t.readNow(buf, sizeof buf);
  EXPECT_TRUE(!r.error && r.wait == Transport::Wait::kNone && r.bytes == 0)
      << "at the end of the stream";

  t.close();
  const std::string closed = "use of closed network connection";
  r = t.readNow(buf, sizeof buf);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->text(), p.prefix("read") + closed);
  w = t.writeNow("x");
  ASSERT_TRUE(w.error);
  EXPECT_EQ(w.error->text(), p.prefix("write") + closed);
}

// The server never reads, so the write fills both socket buffers and must wait.
TEST(TransportWrite, DeadlineGivesIoTimeout) {
  Listener l;
  Pair p = connectPair(l);
  ASSERT_TRUE(p.client);
  const auto limit = 200ms;
  const std::string big(64 << 20, 'x');
  auto start = Clock::now();
  p.client->setWriteDeadline(start + limit);
  auto err = p.client->write(big);
  auto took = Clock::now() - start;
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->text(), p.prefix("write") + "i/o timeout");
  EXPECT_GE(took, limit);
  EXPECT_LT(took, limit + 2s);
}

// A write to a peer that has gone fails with the system's text and never raises SIGPIPE,
// which would end this test process.
TEST(TransportWrite, PeerGoneGivesBrokenPipeNotSignal) {
  signal(SIGPIPE, SIG_DFL);
  Listener l;
  Pair p = connectPair(l);
  ASSERT_TRUE(p.client);
  close(std::exchange(p.server, -1));
  std::string chunk(1024, 'x');
  std::optional<Error> err;
  // The first writes may still be taken: only the peer's RST answering them ends the stream.
  auto until = Clock::now() + kWait;
  for (int i = 0; i < 100000 && !err && Clock::now() < until; ++i) err = p.client->write(chunk);
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(err->text() == p.prefix("write") + "write: broken pipe" ||
              err->text() == p.prefix("write") + "write: connection reset by peer")
      << err->text();
}

// close() from another thread ends a call blocked in its wait, and every later call, with
// the closed-connection text.
TEST(TransportClose, WakesBlockedCallAndFailsLaterOnes) {
  struct Row {
    const char* name;
    const char* op;
    std::function<std::optional<std::string>(Transport&)> call;  // the error text, if any
  } rows[] = {
      {"read", "read",
       [](Transport& t) -> std::optional<std::string> {
         char buf[16];
         auto r = t.read(buf, sizeof buf);
         if (r.ok()) return std::nullopt;
         return r.error().text();
       }},
      {"write", "write",
       [](Transport& t) -> std::optional<std::string> {
         auto err = t.write(std::string(64 << 20, 'x'));  // more than the buffers take
         if (!err) return std::nullopt;
         return err->text();
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Listener l;
    Pair p = connectPair(l);
    ASSERT_TRUE(p.client);
    std::promise<pid_t> started;
    auto tidFuture = started.get_future();
    auto result = std::async(std::launch::async, [&] {
      started.set_value(threadId());
      return row.call(*p.client);
    });
    ASSERT_EQ(tidFuture.wait_for(kWait), std::future_status::ready);
    EXPECT_TRUE(sleeping(tidFuture.get())) << "the call never blocked";
    p.client->close();
    if (result.wait_for(kWait) != std::future_status::ready) {
      close(std::exchange(p.server, -1));  // unblocks the call so the thread can be joined
      result.wait();
      FAIL() << "close() did not wake the blocked " << row.name;
    }
    const std::string closed = p.prefix(row.op) + "use of closed network connection";
    EXPECT_EQ(result.get(), closed);
    EXPECT_EQ(row.call(*p.client), closed);
    p.client->close();  // a second close is harmless
    EXPECT_EQ(row.call(*p.client), closed);
  }
}

}  // namespace
}  // namespace mqtt
