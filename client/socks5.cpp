// The SOCKS5 exchange: greeting and method choice, the optional user name and password step,
// then CONNECT. Each reply is read in full, never past its end: the broker's bytes follow on
// the same stream. Every reason is built here and carries at most the proxy's address and the
// target's, never a credential.
#include "socks5.h"

#include <arpa/inet.h>

#include <cstdio>
#include <iterator>

namespace mqtt {
namespace {

constexpr uint8_t kVersion = 0x05;
constexpr uint8_t kAuthVersion = 0x01;  // of the RFC 1929 sub-negotiation, not of SOCKS
constexpr uint8_t kNoAcceptableMethods = 0xFF;
constexpr uint8_t kCommandConnect = 0x01;
constexpr uint8_t kAtypIpv4 = 0x01;
constexpr uint8_t kAtypDomain = 0x03;
constexpr uint8_t kAtypIpv6 = 0x04;
constexpr size_t kReplyHead = 5;  // enough to know any reply's length

std::string hexByte(uint8_t b) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02x", b);
  return text;
}

uint8_t byteAt(std::string_view s, size_t i) { return static_cast<uint8_t>(s[i]); }

// RFC 1928's reply codes from 0x01, by value.
constexpr const char* kReplyMeanings[] = {
    "general SOCKS server failure", "connection not allowed by ruleset",
    "network unreachable",          "host unreachable",
    "connection refused",           "TTL expired",
    "command not supported",        "address type not supported",
};

std::string replyMeaning(uint8_t code) {
  if (code >= 1 && code <= std::size(kReplyMeanings)) return kReplyMeanings[code - 1];
  return "unknown reply code " + hexByte(code);
}

// Fills `buf` with exactly `n` bytes. A stream that ends first is the proxy giving up in the
// middle of `step`; the transport's own failures keep their text.
std::optional<Error> readExactly(Transport& proxy, char* buf, size_t n, const char* step) {
  size_t got = 0;
  while (got < n) {
    auto r = proxy.read(buf + got, n - got);
    if (!r) return r.error();
    if (*r == 0) return Error(std::string(step) + ": connection closed by the proxy");
    got += *r;
  }
  return std::nullopt;
}

std::optional<Error> exchange(Transport& proxy, const std::string& host, uint16_t port,
                              const std::optional<Socks5Credentials>& auth) {
  // The request is encoded before anything is sent, so a host that cannot be named to the
  // proxy costs no traffic.
  auto request = encodeSocks5Connect(host, port);
  if (!request) return request.error();

  if (auto err = proxy.write(encodeSocks5Greeting(auth.has_value()))) return err;
  char two[2];
  if (auto err = readExactly(proxy, two, 2, "method selection")) return err;
  auto method = parseSocks5MethodReply(std::string_view(two, 2), auth.has_value());
  if (!method) return method.error();

  if (*method == kSocks5MethodPassword) {
    auto authRequest = encodeSocks5Auth(*auth);  // offered only with credentials
    if (!authRequest) return authRequest.error();
    if (auto err = proxy.write(*authRequest)) return err;
    if (auto err = readExactly(proxy, two, 2, "authentication")) return err;
    if (auto err = parseSocks5AuthReply(std::string_view(two, 2))) return err;
  }

  if (auto err = proxy.write(*request)) return err;
  std::string reply;
  for (;;) {
    auto need = socks5ConnectReplyLength(reply);
    if (!need) return need.error();
    if (reply.size() >= *need) break;
    // Only what the reply still lacks: a byte more would be the broker's.
    std::string more(*need - reply.size(), '\0');
    auto r = proxy.read(more.data(), more.size());
    if (!r) return r.error();
    if (*r == 0) return Error("connect reply: connection closed by the proxy");
    reply.append(more, 0, *r);
  }
  auto bound = parseSocks5ConnectReply(reply);
  if (!bound) return bound.error();
  return std::nullopt;
}

}  // namespace

std::string encodeSocks5Greeting(bool withPassword) {
  std::string out{static_cast<char>(kVersion)};
  if (withPassword) {
    out += static_cast<char>(2);
    out += static_cast<char>(kSocks5MethodNone);
    out += static_cast<char>(kSocks5MethodPassword);
  } else {
    out += static_cast<char>(1);
    out += static_cast<char>(kSocks5MethodNone);
  }
  return out;
}

Result<std::string> encodeSocks5Auth(const Socks5Credentials& auth) {
  // RFC 1929 asks for a password of at least one byte too, but a URL may carry a user name
  // alone; an empty password is then sent as such rather than refused here.
  if (auth.username.empty() || auth.username.size() > 255) {
    return Error("authentication: user name must be 1 to 255 bytes");
  }
  if (auth.password.size() > 255) {
    return Error("authentication: password longer than 255 bytes");
  }
  std::string out{static_cast<char>(kAuthVersion)};
  out += static_cast<char>(auth.username.size());
  out += auth.username;
  out += static_cast<char>(auth.password.size());
  out += auth.password;
  return out;
}

Result<std::string> encodeSocks5Connect(const std::string& host, uint16_t port) {
  std::string out{static_cast<char>(kVersion), static_cast<char>(kCommandConnect), '\0'};
  unsigned char addr[16];
  // inet_pton reads a C string, so a host with a NUL inside is no literal, whatever precedes it.
  bool literalAllowed = host.find('\0') == std::string::npos;
  if (literalAllowed && inet_pton(AF_INET, host.c_str(), addr) == 1) {
    out += static_cast<char>(kAtypIpv4);
    out.append(reinterpret_cast<const char*>(addr), 4);
  } else if (literalAllowed && inet_pton(AF_INET6, host.c_str(), addr) == 1) {
    out += static_cast<char>(kAtypIpv6);
    out.append(reinterpret_cast<const char*>(addr), 16);
  } else {
    if (host.empty() || host.size() > 255) {
      return Error("connect: host name must be 1 to 255 bytes");
    }
    out += static_cast<char>(kAtypDomain);
    out += static_cast<char>(host.size());
    out += host;
  }
  out += static_cast<char>(port >> 8);
  out += static_cast<char>(port & 0xFF);
  return out;
}

Result<uint8_t> parseSocks5MethodReply(std::string_view reply, bool offeredPassword) {
  if (reply.size() != 2) {
    return Error("method selection: reply of " + std::to_string(reply.size()) +
                 " bytes, expected 2");
  }
  if (byteAt(reply, 0) != kVersion) {
    return Error("method selection: unexpected version " + hexByte(byteAt(reply, 0)));
  }
  uint8_t method = byteAt(reply, 1);
  if (method == kNoAcceptableMethods) return Error("method selection: no acceptable methods");
  if (method == kSocks5MethodNone || (method == kSocks5MethodPassword && offeredPassword)) {
    return method;
  }
  return Error("method selection: proxy chose method " + hexByte(method) +
               ", which was not offered");
}

std::optional<Error> parseSocks5AuthReply(std::string_view reply) {
  if (reply.size() != 2) {
    return Error("authentication: reply of " + std::to_string(reply.size()) + " bytes, expected 2");
  }
  if (byteAt(reply, 0) != kAuthVersion) {
    return Error("authentication: unexpected version " + hexByte(byteAt(reply, 0)));
  }
  if (byteAt(reply, 1) != 0x00) {
    return Error("authentication: user name or password rejected (status " +
                 hexByte(byteAt(reply, 1)) + ")");
  }
  return std::nullopt;
}

Result<size_t> socks5ConnectReplyLength(std::string_view head) {
  if (head.size() > 0 && byteAt(head, 0) != kVersion) {
    return Error("connect reply: unexpected version " + hexByte(byteAt(head, 0)));
  }
  if (head.size() > 1 && byteAt(head, 1) != 0x00) return Error(replyMeaning(byteAt(head, 1)));
  if (head.size() > 2 && byteAt(head, 2) != 0x00) {
    return Error("connect reply: reserved byte is " + hexByte(byteAt(head, 2)) + ", not 0x00");
  }
  if (head.size() > 3) {
    switch (byteAt(head, 3)) {
      case kAtypIpv4:
        return size_t{4 + 4 + 2};
      case kAtypIpv6:
        return size_t{4 + 16 + 2};
      case kAtypDomain:
        if (head.size() < kReplyHead) return kReplyHead;
        return size_t{kReplyHead + byteAt(head, 4) + 2};
      default:
        return Error("connect reply: unknown address type " + hexByte(byteAt(head, 3)));
    }
  }
  return kReplyHead;
}

Result<std::string> parseSocks5ConnectReply(std::string_view reply) {
  auto need = socks5ConnectReplyLength(reply);
  if (!need) return need.error();
  if (reply.size() != *need) {
    return Error("connect reply: " + std::to_string(reply.size()) + " bytes, expected " +
                 std::to_string(*need));
  }
  std::string_view addr = reply.substr(4, reply.size() - 6);
  std::string host;
  switch (byteAt(reply, 3)) {
    case kAtypIpv4:
    case kAtypIpv6: {
      char text[INET6_ADDRSTRLEN];
      int family = addr.size() == 4 ? AF_INET : AF_INET6;
      if (inet_ntop(family, addr.data(), text, sizeof text) == nullptr) {
        return Error("connect reply: bad bound address");
      }
      host = text;
      break;
    }
    default:
      host.assign(addr.substr(1));  // behind its length byte
  }
  auto port =
      static_cast<uint16_t>(byteAt(reply, reply.size() - 2) << 8 | byteAt(reply, reply.size() - 1));
  return hostPort(host, port);
}

std::string hostPort(std::string_view host, uint32_t port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  return out.append(":").append(std::to_string(port));
}

std::optional<Error> socks5Connect(Transport& proxy, std::string_view proxyAddress,
                                   const std::string& host, uint16_t port,
                                   const std::optional<Socks5Credentials>& auth) {
  if (auto err = exchange(proxy, host, port, auth)) {
    return Error("socks connect tcp " + std::string(proxyAddress) + "->" + hostPort(host, port) +
                 ": " + err->text());
  }
  return std::nullopt;
}

}  // namespace mqtt
