// Proxy selection: the proxy URL and the exception list read from the environment, and the
// choice, per connection, between a direct TCP connection and one through the SOCKS5 proxy.
// A value that cannot be used is never reported: it simply means a direct connection.
#include "dial.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace mqtt {
namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view dropTrailingDot(std::string_view s) {
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

bool allDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A port after the host's colon: digits only, of any value (whether it can be dialled is the
// dial's question); none at all means the default.
std::optional<uint32_t> parsePort(std::string_view s) {
  if (s.empty()) return uint32_t{1080};
  if (!allDigits(s)) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) v = std::min<uint64_t>(v * 10 + static_cast<uint64_t>(c - '0'), UINT32_MAX);
  return static_cast<uint32_t>(v);
}

// What RFC 3986 lets stand unencoded in user info (besides ":") and in a host name.
bool unreservedOrSubDelim(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) ||
         std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos;
}

bool validUserInfo(std::string_view s) {
  // "@" too: the last one ends the user info, so a password may hold one unencoded.
  return std::all_of(s.begin(), s.end(), [](char c) {
    return unreservedOrSubDelim(c) || c == ':' || c == '%' || c == '@';
  });
}

// A registered name: bytes beyond ASCII are left to the name lookup.
bool validHostName(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return static_cast<unsigned char>(c) >= 0x80 || unreservedOrSubDelim(c);
  });
}

bool validScheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

std::optional<std::string> firstSet(const EnvLookup& env, const char* upper,
                                    const char* lowerName) {
  if (!env) return std::nullopt;
  for (const char* name : {upper, lowerName}) {
    auto value = env(name);
    if (value && !value->empty()) return value;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> processEnvironment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<ProxyServer> parseProxyUrl(std::string_view url) {
  // Control bytes make a text no URL at all, wherever they stand.
  if (std::any_of(url.begin(), url.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
    return std::nullopt;
  }
  size_t sep = url.find("://");
  if (sep == std::string_view::npos || !validScheme(url.substr(0, sep))) return std::nullopt;
  std::string scheme = lower(url.substr(0, sep));
  if (scheme != "socks5" && scheme != "socks5h") return std::nullopt;

  std::string_view authority = url.substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));

  ProxyServer server;
  // The last "@" ends the user info: a password may hold an unencoded "@", a host never does.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view info = authority.substr(0, at);
    authority.remove_prefix(at + 1);
    if (!validUserInfo(info)) return std::nullopt;
    size_t colon = info.find(':');
    auto user = percentDecode(info.substr(0, colon));
    auto password = percentDecode(colon == std::string_view::npos ? std::string_view()
                                                                  : info.substr(colon + 1));
    if (!user || !password) return std::nullopt;
    server.auth = Socks5Credentials{std::move(*user), std::move(*password)};
  }

  std::string_view portText;
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    if (!validUserInfo(authority.substr(1, close - 1))) return std::nullopt;
    auto host = percentDecode(authority.substr(1, close - 1));  // a zone is written "%25eth0"
    std::string_view rest = authority.substr(close + 1);
    if (!host || host->find(':') == std::string::npos) return std::nullopt;
    if (!rest.empty() && rest.front() != ':') return std::nullopt;
    server.host = std::move(*host);
    portText = rest.empty() ? rest : rest.substr(1);
  } else {
    size_t colon = authority.find(':');
    // An IPv6 address outside brackets cannot be told from a host and a port.
    if (colon != std::string_view::npos &&
        authority.find(':', colon + 1) != std::string_view::npos) {
      return std::nullopt;
    }
    std::string_view host = authority.substr(0, colon);
    if (!validHostName(host)) return std::nullopt;
    server.host = std::string(host);
    if (colon != std::string_view::npos) portText = authority.substr(colon + 1);
  }
  if (server.host.empty()) return std::nullopt;
  auto port = parsePort(portText);
  if (!port) return std::nullopt;
  server.port = *port;
  return server;
}

std::optional<NoProxyList::Address> NoProxyList::parseAddress(std::string_view text) {
  // inet_pton reads a C string: a NUL inside would cut the text into something it is not.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  std::string s(text);
  Address a;
  if (inet_pton(AF_INET, s.c_str(), a.bytes.data()) == 1) return a;
  if (inet_pton(AF_INET6, s.c_str(), a.bytes.data()) != 1) return std::nullopt;
  // An IPv4-mapped address is that IPv4 address, whichever way it was written.
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::equal(kMapped, kMapped + 12, a.bytes.begin())) {
    std::copy(a.bytes.begin() + 12, a.bytes.end(), a.bytes.begin());
    std::fill(a.bytes.begin() + 4, a.bytes.end(), 0);
    return a;
  }
  a.v6 = true;
  return a;
}

bool NoProxyList::inRange(const Address& a, const Range& r) {
  if (a.v6 != r.base.v6) return false;
  unsigned full = r.prefix / 8, rest = r.prefix % 8;
  if (!std::equal(a.bytes.begin(), a.bytes.begin() + full, r.base.bytes.begin())) return false;
  if (rest == 0) return true;
  auto mask = static_cast<uint8_t>(0xFF << (8 - rest));
  return (a.bytes[full] & mask) == (r.base.bytes[full] & mask);
}

std::optional<NoProxyList::Range> NoProxyList::parseRange(std::string_view base,
                                                          std::string_view bits) {
  auto addr = parseAddress(base);
  if (!addr || bits.empty() || bits.size() > 3 || !allDigits(bits)) return std::nullopt;
  auto prefix = static_cast<unsigned>(std::stoul(std::string(bits)));
  if (!addr->v6 && base.find(':') != std::string_view::npos) {
    // A mapped IPv4 base was folded to IPv4, so its prefix loses the 96 bits in front; a
    // shorter one would reach past IPv4, which no host of ours is folded into.
    if (prefix < 96) return std::nullopt;
    prefix -= 96;
  }
  if (prefix > (addr->v6 ? 128u : 32u)) return std::nullopt;
  return Range{*addr, prefix};
}

NoProxyList NoProxyList::parse(std::string_view list) {
  NoProxyList out;
  while (true) {
    size_t comma = list.find(',');
    std::string_view entry = trim(list.substr(0, comma));
    if (!entry.empty()) {
      if (size_t slash = entry.find('/'); slash != std::string_view::npos) {
        if (auto range = parseRange(entry.substr(0, slash), entry.substr(slash + 1))) {
          out.ranges_.push_back(*range);
        }
      } else if (auto addr = parseAddress(entry)) {
        out.addresses_.push_back(*addr);
      } else if (entry.substr(0, 2) == "*.") {
        // "*." or "*.." names no domain at all.
        if (auto d = dropTrailingDot(entry.substr(2)); !d.empty()) out.domains_.push_back(lower(d));
      } else if (auto h = dropTrailingDot(entry); !h.empty()) {
        out.hosts_.push_back(lower(h));
      }
    }
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return out;
}

bool NoProxyList::exempts(std::string_view host) const {
  if (auto addr = parseAddress(host)) {
    for (const Address& a : addresses_) {
      if (a.v6 == addr->v6 && a.bytes == addr->bytes) return true;
    }
    return std::any_of(ranges_.begin(), ranges_.end(),
                       [&](const Range& r) { return inRange(*addr, r); });
  }
  std::string name = lower(dropTrailingDot(host));
  if (std::find(hosts_.begin(), hosts_.end(), name) != hosts_.end()) return true;
  return std::any_of(domains_.begin(), domains_.end(), [&](const std::string& d) {
    return name == d ||
           (name.size() > d.size() && name.ends_with(d) && name[name.size() - d.size() - 1] == '.');
  });
}

ProxyConfig proxyConfigFrom(const EnvLookup& env) {
  ProxyConfig config;
  if (auto url = firstSet(env, "ALL_PROXY", "all_proxy")) config.proxy = parseProxyUrl(*url);
  if (auto list = firstSet(env, "NO_PROXY", "no_proxy")) config.noProxy = NoProxyList::parse(*list);
  return config;
}

std::optional<ProxyServer> proxyFor(const ProxyConfig& config, std::string_view host) {
  if (!config.proxy || config.noProxy.exempts(host)) return std::nullopt;
  return config.proxy;
}

Dialer::Dialer(Clock::duration dialTimeout, EnvLookup env)
    : dialTimeout_(dialTimeout), env_(std::move(env)) {}

Dialer::~Dialer() = default;

Result<std::unique_ptr<Transport>> Dialer::dial(const std::string& host, uint16_t port,
                                                Clock::time_point deadline) {
  std::optional<ProxyServer> proxy;
  {
    MutexLock lock(mu_);
    if (!config_) config_ = proxyConfigFrom(env_);
    proxy = proxyFor(*config_, host);
  }
  if (!proxy) return dialTcp(host, port, dialTimeout_);

  // The URL parsed, so the proxy is tried; a port no TCP connection can have fails it here.
  if (proxy->port > 65535) {
    return Error("dial tcp " + hostPort(proxy->host, proxy->port) + ": invalid port");
  }
  auto stream = dialTcp(proxy->host, static_cast<uint16_t>(proxy->port), dialTimeout_);
  if (!stream) return stream.error();
  Transport& t = **stream;
  // The dial timeout covered reaching the proxy; the try's deadline bounds what follows, so a
  // proxy that accepts and then falls silent cannot hold the try beyond it.
  t.setReadDeadline(deadline);
  t.setWriteDeadline(deadline);
  if (auto err = socks5Connect(t, hostPort(proxy->host, proxy->port), host, port, proxy->auth)) {
    t.close();
    return *err;
  }
  t.setReadDeadline(std::nullopt);
  t.setWriteDeadline(std::nullopt);
  return stream;
}

}  // namespace mqtt
