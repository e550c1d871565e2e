// Internal to the client library.
// Opens the TCP connection for a broker address: directly, or through the SOCKS5 proxy that
// ALL_PROXY / all_proxy name, unless NO_PROXY / no_proxy exempts the address. The environment
// is read once, at the first dial, and kept for the client's life. Reading the variables and
// matching the exception list are pure functions, so tables and fuzzers drive them directly;
// the SOCKS5 exchange itself is socks5.h's business.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "mutex.h"
#include "socks5.h"
#include "transport.h"

namespace mqtt {

// Gives an environment variable's value, std::nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
std::optional<std::string> processEnvironment(const char* name);

// A SOCKS5 proxy as a proxy URL names it.
struct ProxyServer {
  std::string host;  // without brackets
  // As the URL gives it: digits of any value parse, and a port above 65535 fails at its dial.
  // Values beyond 32 bits are kept as the largest one.
  uint32_t port = 1080;
  std::optional<Socks5Credentials> auth;  // present when the URL carries a user name

  bool operator==(const ProxyServer&) const = default;
};

// Reads "socks5://[user[:password]@]host[:port][/...]" (scheme socks5 or socks5h, any case;
// IPv6 hosts in brackets; user info percent-decoded). Gives std::nullopt for any other scheme
// and for a text that is not a URL, both of which mean "connect directly": a character that a
// URL may not hold in its user info or host (a blank, a control byte, "<", ...), a port that
// is not all digits, a bad percent escape.
std::optional<ProxyServer> parseProxyUrl(std::string_view url);

// The exception list of NO_PROXY, parsed once and then matched against each host.
// Thread rule: a value type; const methods from any thread.
class NoProxyList {
 public:
  // Splits at commas, trims, skips empty entries. An entry with a "/" is a CIDR range (ignored
  // when it does not parse), an IP literal is an address, "*.domain" a domain, anything else
  // a host name; domains and host names lose one trailing dot.
  static NoProxyList parse(std::string_view list);

  // True when `host` (an IP literal or a host name, without brackets) is to be reached
  // directly. IP literals are decided by ranges and addresses alone; names by domains and
  // host names alone.
  bool exempts(std::string_view host) const;

 private:
  struct Address {
    std::array<uint8_t, 16> bytes{};  // IPv4 in the first 4
    bool v6 = false;
  };
  struct Range {
    Address base;
    unsigned prefix = 0;
  };

  std::vector<Address> addresses_;
  std::vector<Range> ranges_;
  std::vector<std::string> domains_;  // lower case, without "*." or a trailing dot
  std::vector<std::string> hosts_;    // lower case, without a trailing dot

  static std::optional<Address> parseAddress(std::string_view text);
  static std::optional<Range> parseRange(std::string_view base, std::string_view bits);
  static bool inRange(const Address& a, const Range& r);
};

// What the proxy variables said, parsed.
struct ProxyConfig {
  std::optional<ProxyServer> proxy;  // std::nullopt: every connection is direct
  NoProxyList noProxy;
};

// Reads ALL_PROXY (else all_proxy) and NO_PROXY (else no_proxy) through `env`; a variable
// that is set but empty counts as unset.
ProxyConfig proxyConfigFrom(const EnvLookup& env);

// The proxy to reach `host` through, or std::nullopt for a direct connection.
std::optional<ProxyServer> proxyFor(const ProxyConfig& config, std::string_view host);

// Decides, for one client, how each connection is opened.
// Thread rule: any thread; the environment is read by the first dial, under the lock.
class Dialer {
 public:
  explicit Dialer(Clock::duration dialTimeout, EnvLookup env = processEnvironment);
  ~Dialer();

  // A stream to host:port, established within the dial timeout, through the proxy when one
  // applies; a SOCKS5 exchange must also end by `deadline`. Gives the transport's or the
  // proxy's error text otherwise (never a proxy password).
  Result<std::unique_ptr<Transport>> dial(const std::string& host, uint16_t port,
                                          Clock::time_point deadline);

 private:
  const Clock::duration dialTimeout_;
  const EnvLookup env_;
  // A plain lock rather than a once-flag: std::call_once ends its first call with a system
  // call to wake waiters, whether any wait or not, and dialling is on the way to every run.
  Mutex mu_;
  std::optional<ProxyConfig> config_ GUARDED_BY(mu_);  // set by the first dial, then kept
};

}  // namespace mqtt
