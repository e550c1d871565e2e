// Proxy selection from the environment, as one table, and the Dialer on loopback: reading the
// environment once, the proxy's dial text, a silent proxy bounded by the deadline, deadlines
// cleared after a successful exchange, and an IPv6 proxy named with a zone.
#include "dial.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "loopback.h"

namespace mqtt {
namespace {

using namespace std::chrono_literals;
using Env = std::map<std::string, std::string>;

EnvLookup lookupIn(const Env& env) {
  return [&env](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

std::string describe(const std::optional<ProxyServer>& proxy) {
  if (!proxy) return "direct";
  std::string out = "proxy " + proxy->host + " " + std::to_string(proxy->port);
  if (proxy->auth)
    out += " user '" + proxy->auth->username + "' pass '" + proxy->auth->password + "'";
  return out;
}

struct SelectionRow {
  const char* name;
  Env env;
  std::string host;
  std::string want;
};

TEST(ProxySelection, FollowsTheEnvironment) {
  const std::string p = "socks5://127.0.0.2:1080";
  const std::string via = "proxy 127.0.0.2 1080";
  const std::string local = "127.0.0.1";
  const std::vector<SelectionRow> rows = {
      // Which variable names the proxy.
      {"nothing set", {}, local, "direct"},
      {"ALL_PROXY", {{"ALL_PROXY", p}}, local, via},
      {"all_proxy", {{"all_proxy", p}}, local, via},
      {"ALL_PROXY wins over all_proxy",
       {{"ALL_PROXY", p}, {"all_proxy", "socks5://127.0.0.3:1080"}},
       local,
       via},
      {"empty ALL_PROXY falls to all_proxy", {{"ALL_PROXY", ""}, {"all_proxy", p}}, local, via},
      {"both empty", {{"ALL_PROXY", ""}, {"all_proxy", ""}}, local, "direct"},
      {"unusable ALL_PROXY does not fall to all_proxy",
       {{"ALL_PROXY", "http://127.0.0.3:3128"}, {"all_proxy", p}},
       local,
       "direct"},
      // Schemes and URL syntax.
      {"socks5h behaves alike", {{"ALL_PROXY", "socks5h://127.0.0.2:1080"}}, local, via},
      {"scheme in capitals", {{"ALL_PROXY", "SOCKS5://127.0.0.2:1080"}}, local, via},
      {"http scheme", {{"ALL_PROXY", "http://127.0.0.2:1080"}}, local, "direct"},
      {"socks4 scheme", {{"ALL_PROXY", "socks4://127.0.0.2:1080"}}, local, "direct"},
      {"no scheme", {{"ALL_PROXY", "127.0.0.2:1080"}}, local, "direct"},
      {"leading blank", {{"ALL_PROXY", " socks5://127.0.0.2:1080"}}, local, "direct"},
      {"control byte", {{"ALL_PROXY", "socks5://127.0.0.2\n:1080"}}, local, "direct"},
      {"no port", {{"ALL_PROXY", "socks5://127.0.0.2"}}, local, via},
      {"empty port", {{"ALL_PROXY", "socks5://127.0.0.2:"}}, local, via},
      {"other port, path after",
       {{"ALL_PROXY", "socks5://127.0.0.2:9050/"}},
       local,
       "proxy 127.0.0.2 9050"},
      {"port not a number", {{"ALL_PROXY", "socks5://127.0.0.2:10x0"}}, local, "direct"},
      // A port of any value parses; its dial then fails (Dialer.TriesAProxyWhosePortCannotBe).
      {"port too big", {{"ALL_PROXY", "socks5://127.0.0.2:65536"}}, local, "proxy 127.0.0.2 65536"},
      {"port zero", {{"ALL_PROXY", "socks5://127.0.0.2:0"}}, local, "proxy 127.0.0.2 0"},
      {"leading zeros", {{"ALL_PROXY", "socks5://127.0.0.2:01080"}}, local, via},
      {"port beyond 32 bits",
       {{"ALL_PROXY", "socks5://127.0.0.2:99999999999999999999"}},
       local,
       "proxy 127.0.0.2 4294967295"},
      {"negative port", {{"ALL_PROXY", "socks5://127.0.0.2:-1080"}}, local, "direct"},
      // Characters no URL holds in a host or user info: the text is not a URL.
      {"blank in host", {{"ALL_PROXY", "socks5://bad host:1080"}}, local, "direct"},
      {"angle bracket in host", {{"ALL_PROXY", "socks5://bad<host:1080"}}, local, "direct"},
      {"percent in host", {{"ALL_PROXY", "socks5://bad%20host:1080"}}, local, "direct"},
      {"blank in IPv6 host", {{"ALL_PROXY", "socks5://[::1 ]:1080"}}, local, "direct"},
      {"blank in password", {{"ALL_PROXY", "socks5://user:se cret@127.0.0.2"}}, local, "direct"},
      {"sub-delimiters in host and user info",
       {{"ALL_PROXY", "socks5://u!$&'()*+,;=~:p.-_@proxy-1_a.example"}},
       local,
       "proxy proxy-1_a.example 1080 user 'u!$&'()*+,;=~' pass 'p.-_'"},
      {"host name beyond ASCII",
       {{"ALL_PROXY", "socks5://pr\xc3\xb6xy.example"}},
       local,
       "proxy pr\xc3\xb6xy.example 1080"},
      {"no host", {{"ALL_PROXY", "socks5://:1080"}}, local, "direct"},
      {"host name proxy",
       {{"ALL_PROXY", "socks5://proxy.example"}},
       local,
       "proxy proxy.example 1080"},
      {"IPv6 proxy", {{"ALL_PROXY", "socks5://[::1]:1081"}}, local, "proxy ::1 1081"},
      {"IPv6 proxy, no port", {{"ALL_PROXY", "socks5://[::1]"}}, local, "proxy ::1 1080"},
      {"IPv6 proxy with a zone",
       {{"ALL_PROXY", "socks5://[fe80::1%25eth0]:1080"}},
       local,
       "proxy fe80::1%eth0 1080"},
      {"zone without its percent encoded",
       {{"ALL_PROXY", "socks5://[fe80::1%eth0]:1080"}},
       local,
       "direct"},
      {"IPv6 without brackets", {{"ALL_PROXY", "socks5://::1:1080"}}, local, "direct"},
      {"unclosed bracket", {{"ALL_PROXY", "socks5://[::1:1080"}}, local, "direct"},
      // User info.
      {"user without password",
       {{"ALL_PROXY", "socks5://user@127.0.0.2"}},
       local,
       via + " user 'user' pass ''"},
      {"user and password",
       {{"ALL_PROXY", "socks5://user:secret@127.0.0.2:1080"}},
       local,
       via + " user 'user' pass 'secret'"},
      {"percent-encoded user info",
       {{"ALL_PROXY", "socks5://us%40er:p%3As%25s%2f@127.0.0.2"}},
       local,
       via + " user 'us@er' pass 'p:s%s/'"},
      {"unencoded @ in password",
       {{"ALL_PROXY", "socks5://u:p@ss@127.0.0.2"}},
       local,
       via + " user 'u' pass 'p@ss'"},
      {"bad percent escape", {{"ALL_PROXY", "socks5://user:%zz@127.0.0.2"}}, local, "direct"},
      {"cut percent escape", {{"ALL_PROXY", "socks5://user:%2@127.0.0.2"}}, local, "direct"},
      // The exception list: which variable.
      {"NO_PROXY lists the address",
       {{"ALL_PROXY", p}, {"NO_PROXY", "127.0.0.1"}},
       local,
       "direct"},
      {"NO_PROXY lists another address", {{"ALL_PROXY", p}, {"NO_PROXY", "127.0.0.2"}}, local, via},
      {"no_proxy", {{"ALL_PROXY", p}, {"no_proxy", "127.0.0.1"}}, local, "direct"},
      {"NO_PROXY wins over no_proxy",
       {{"ALL_PROXY", p}, {"NO_PROXY", "10.0.0.1"}, {"no_proxy", "127.0.0.1"}},
       local,
       via},
      {"empty NO_PROXY falls to no_proxy",
       {{"ALL_PROXY", p}, {"NO_PROXY", ""}, {"no_proxy", "127.0.0.1"}},
       local,
       "direct"},
      {"NO_PROXY without a proxy", {{"NO_PROXY", "10.0.0.1"}}, local, "direct"},
      // Entries.
      {"blanks and empty entries",
       {{"ALL_PROXY", p}, {"NO_PROXY", " 10.0.0.1 ,,\t127.0.0.1 , "}},
       local,
       "direct"},
      {"IPv4 range holds it", {{"ALL_PROXY", p}, {"NO_PROXY", "127.0.0.0/8"}}, local, "direct"},
      {"IPv4 range with host bits",
       {{"ALL_PROXY", p}, {"NO_PROXY", "127.1.2.3/8"}},
       local,
       "direct"},
      {"odd prefix holds it", {{"ALL_PROXY", p}, {"NO_PROXY", "127.0.0.0/31"}}, local, "direct"},
      {"odd prefix misses it", {{"ALL_PROXY", p}, {"NO_PROXY", "127.0.0.2/31"}}, local, via},
      {"whole IPv4 space", {{"ALL_PROXY", p}, {"NO_PROXY", "0.0.0.0/0"}}, local, "direct"},
      {"other IPv4 range", {{"ALL_PROXY", p}, {"NO_PROXY", "10.0.0.0/8"}}, local, via},
      {"prefix too long is ignored", {{"ALL_PROXY", p}, {"NO_PROXY", "127.0.0.1/33"}}, local, via},
      {"empty prefix is ignored", {{"ALL_PROXY", p}, {"NO_PROXY", "127.0.0.1/"}}, local, via},
      {"bad base is ignored", {{"ALL_PROXY", p}, {"NO_PROXY", "localhost/8"}}, local, via},
      {"negative prefix is ignored", {{"ALL_PROXY", p}, {"NO_PROXY", "127.0.0.0/-8"}}, local, via},
      {"bad range, good address after",
       {{"ALL_PROXY", p}, {"NO_PROXY", "127.0.0.0/99,127.0.0.1"}},
       local,
       "direct"},
      {"IPv6 range holds IPv6 host",
       {{"ALL_PROXY", p}, {"NO_PROXY", "fe80::/10"}},
       "fe80::1",
       "direct"},
      {"IPv6 range misses IPv6 host",
       {{"ALL_PROXY", p}, {"NO_PROXY", "2001:db8::/32"}},
       "2001:db9::1",
       via},
      {"IPv6 range never holds IPv4", {{"ALL_PROXY", p}, {"NO_PROXY", "::/0"}}, local, via},
      {"IPv6 prefix too long", {{"ALL_PROXY", p}, {"NO_PROXY", "::1/129"}}, "::1", via},
      {"IPv6 address, other spelling", {{"ALL_PROXY", p}, {"NO_PROXY", "0:0::1"}}, "::1", "direct"},
      {"mapped IPv4 host in IPv4 range",
       {{"ALL_PROXY", p}, {"NO_PROXY", "127.0.0.0/8"}},
       "::ffff:127.0.0.1",
       "direct"},
      {"IPv4 host in mapped range",
       {{"ALL_PROXY", p}, {"NO_PROXY", "::ffff:127.0.0.0/104"}},
       local,
       "direct"},
      {"domain never exempts an address", {{"ALL_PROXY", p}, {"NO_PROXY", "*.0.0.1"}}, local, via},
      {"host name never exempts an address",
       {{"ALL_PROXY", p}, {"NO_PROXY", "localhost"}},
       local,
       via},
      {"star alone is a host name", {{"ALL_PROXY", p}, {"NO_PROXY", "*"}}, local, via},
      {"domain holds a sub-host",
       {{"ALL_PROXY", p}, {"NO_PROXY", "*.example.com"}},
       "broker.example.com",
       "direct"},
      {"domain holds its own name",
       {{"ALL_PROXY", p}, {"NO_PROXY", "*.example.com"}},
       "example.com",
       "direct"},
      {"domain needs the dot",
       {{"ALL_PROXY", p}, {"NO_PROXY", "*.example.com"}},
       "badexample.com",
       via},
      {"domain trailing dot dropped",
       {{"ALL_PROXY", p}, {"NO_PROXY", "*.example.com."}},
       "a.example.com",
       "direct"},
      {"host name exact, any case",
       {{"ALL_PROXY", p}, {"NO_PROXY", "Broker.Example."}},
       "broker.example",
       "direct"},
      {"host name is not a domain",
       {{"ALL_PROXY", p}, {"NO_PROXY", "example.com"}},
       "a.example.com",
       via},
  };
  for (const SelectionRow& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(describe(proxyFor(proxyConfigFrom(lookupIn(row.env)), row.host)), row.want);
  }
}

// The dialer meets listening sockets (connections complete in the backlog and then hear
// nothing) and merely bound ones (connections are refused).
using test::LoopbackSocket;
constexpr auto kListening = LoopbackSocket::Mode::kListening;
constexpr auto kBoundOnly = LoopbackSocket::Mode::kBoundOnly;

TEST(Dialer, ReadsTheEnvironmentOnce) {
  LoopbackSocket broker(kListening);
  LoopbackSocket deadProxy(kBoundOnly);
  const Env proxied = {{"ALL_PROXY", "socks5://" + deadProxy.address()}};
  const std::string refused = "dial tcp " + deadProxy.address() + ": connect: connection refused";
  struct Row {
    const char* name;
    Env first, later;
    std::string want;  // "" for a connection, else the error text
  };
  const std::vector<Row> rows = {
      {"direct stays direct", {}, proxied, ""},
      {"proxy stays proxy", proxied, {}, refused},
      {"exemption stays",
       {{"ALL_PROXY", proxied.at("ALL_PROXY")}, {"NO_PROXY", "127.0.0.1"}},
       proxied,
       ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Env env = row.first;
    std::atomic<int> lookups = 0;
    Dialer dialer(2s, [&](const char* name) -> std::optional<std::string> {
      ++lookups;
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    });
    for (int attempt = 0; attempt < 3; ++attempt) {
      auto stream = dialer.dial("127.0.0.1", broker.port(), Clock::now() + 2s);
      if (row.want.empty()) {
        EXPECT_TRUE(stream.ok()) << stream.error().text();
      } else {
        ASSERT_FALSE(stream.ok());
        EXPECT_EQ(stream.error().text(), row.want);
      }
      if (attempt == 0) {
        EXPECT_GT(lookups.load(), 0);
        env = row.later;
        lookups = 0;
      }
    }
    EXPECT_EQ(lookups.load(), 0);
  }
}

// A proxy URL that parses is tried, whatever its port: one that no TCP connection can have
// fails the dial instead of sending the client around the proxy.
TEST(Dialer, TriesAProxyWhosePortCannotBe) {
  LoopbackSocket broker(kListening);
  struct Row {
    const char* url;
    std::string want;
  };
  const Row rows[] = {
      {"socks5://127.0.0.1:99999", "dial tcp 127.0.0.1:99999: invalid port"},
      {"socks5://[::1]:65536", "dial tcp [::1]:65536: invalid port"},
      {"socks5://127.0.0.1:0", "dial tcp 127.0.0.1:0: connect: connection refused"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.url);
    Env env = {{"ALL_PROXY", row.url}};
    Dialer dialer(2s, lookupIn(env));
    auto stream = dialer.dial("127.0.0.1", broker.port(), Clock::now() + 2s);
    ASSERT_FALSE(stream.ok());
    EXPECT_EQ(stream.error().text(), row.want);
  }
}

TEST(Dialer, SilentProxyEndsAtTheDeadline) {
  LoopbackSocket proxy(kListening);  // accepts in the backlog, never answers
  Env env = {{"ALL_PROXY", "socks5://" + proxy.address()}};
  Dialer dialer(2s, lookupIn(env));
  auto start = Clock::now();
  auto stream = dialer.dial("127.0.0.1", 1883, start + 300ms);
  auto elapsed = Clock::now() - start;
  ASSERT_FALSE(stream.ok());
  const std::string& text = stream.error().text();
  std::string head = "socks connect tcp " + proxy.address() + "->127.0.0.1:1883: read tcp ";
  EXPECT_EQ(text.substr(0, head.size()), head) << text;
  EXPECT_TRUE(text.ends_with("->" + proxy.address() + ": i/o timeout")) << text;
  EXPECT_GE(elapsed, 250ms);
  EXPECT_LT(elapsed, 2s);
}

// Reads exactly n bytes, each wait bounded; false on a timeout or end of stream.
bool readFully(int fd, std::string& out, size_t n) {
  while (n > 0) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return false;
    char buf[64];
    ssize_t got = ::read(fd, buf, std::min(n, sizeof buf));
    if (got <= 0) return false;
    out.append(buf, static_cast<size_t>(got));
    n -= static_cast<size_t>(got);
  }
  return true;
}

// The try's deadline bounds the SOCKS5 exchange only: the stream handed back has none left,
// so the MQTT layer's own deadlines start from a clean slate.
TEST(Dialer, ClearsDeadlinesAfterTheExchange) {
  LoopbackSocket proxy(kListening);
  std::string seen;
  std::thread server([&] {
    pollfd p{proxy.fd(), POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return;
    int fd = ::accept(proxy.fd(), nullptr, nullptr);
    const std::string password = {5, 2}, authOk = {1, 0};
    const std::string ok = {5, 0, 0, 1, 10, 0, 0, 1, 0x07, 0x5b};
    if (readFully(fd, seen, 4) && ::write(fd, password.data(), 2) == 2 && readFully(fd, seen, 13) &&
        ::write(fd, authOk.data(), 2) == 2 && readFully(fd, seen, 10) &&
        ::write(fd, ok.data(), ok.size()) == 10 && readFully(fd, seen, 1)) {
      (void)!::write(fd, "x", 1);
      std::string rest;
      readFully(fd, rest, 1);  // until the client closes
    }
    ::close(fd);
  });

  Env env = {{"ALL_PROXY", "socks5://user:secret@" + proxy.address()}};
  Dialer dialer(2s, lookupIn(env));
  auto deadline = Clock::now() + 200ms;
  auto stream = dialer.dial("127.0.0.1", 1883, deadline);
  if (stream.ok()) {
    // Waiting for the deadline is the point: the write and read below must outlive it.
    std::this_thread::sleep_until(deadline + 100ms);
    EXPECT_FALSE((*stream)->write("g"));
    char c = 0;
    auto n = (*stream)->read(&c, 1);
    EXPECT_TRUE(n.ok() && *n == 1 && c == 'x') << (n.ok() ? "" : n.error().text());
    (*stream)->close();
  } else {
    ADD_FAILURE() << stream.error().text();
  }
  server.join();
  const std::string greeting = {5, 2, 0, 2};
  EXPECT_EQ(seen.substr(0, 4), greeting);
  EXPECT_EQ(seen.substr(4, 13), std::string("\x01\x04user\x06secret"));
  if (stream.ok()) {
    EXPECT_EQ(seen.substr(seen.size() - 1), "g");
  }
}

// A proxy given as an IPv6 address with a zone is reached at that address through the zone's
// interface: here a fake proxy on ::1, named with the loopback's zone, that grants the CONNECT.
TEST(Dialer, ReachesAnIPv6ProxyGivenWithAZone) {
  int listener = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in6 at{};
  at.sin6_family = AF_INET6;
  at.sin6_addr = in6addr_loopback;
  socklen_t len = sizeof at;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&at), len) != 0 || ::listen(listener, 4) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len) != 0) {
    ::close(listener);
    FAIL() << "no IPv6 loopback listener";
  }
  std::string seen;
  std::thread server([&] {
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return;
    int fd = ::accept(listener, nullptr, nullptr);
    const std::string noAuth = {5, 0};
    const std::string granted = {5, 0, 0, 1, 127, 0, 0, 1, 0x07, 0x5b};
    if (readFully(fd, seen, 3) && ::write(fd, noAuth.data(), 2) == 2 && readFully(fd, seen, 10) &&
        ::write(fd, granted.data(), granted.size()) == 10) {
      std::string rest;
      readFully(fd, rest, 1);  // until the client closes
    }
    ::close(fd);
  });

  Env env = {{"ALL_PROXY", "socks5://[::1%25lo]:" + std::to_string(ntohs(at.sin6_port))}};
  Dialer dialer(2s, lookupIn(env));
  auto stream = dialer.dial("127.0.0.1", 1883, Clock::now() + 2s);
  EXPECT_TRUE(stream.ok()) << stream.error().text();
  if (stream.ok()) (*stream)->close();
  server.join();
  ::close(listener);
  const std::string greeting = {5, 1, 0};
  const std::string request = {5, 1, 0, 1, 127, 0, 0, 1, 0x07, 0x5b};
  EXPECT_EQ(seen, greeting + request);
}

}  // namespace
}  // namespace mqtt
