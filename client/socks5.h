// Internal to the client library.
// The SOCKS5 client side (RFC 1928 CONNECT, RFC 1929 user name and password) spoken over an
// already open Transport to the proxy. Choosing the proxy is dial's business. The requests are
// built and the replies read by pure functions (bytes in, bytes or a verdict out), so that
// tests and fuzzers reach every check without a socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "transport.h"

namespace mqtt {

struct Socks5Credentials {
  std::string username;
  std::string password;

  bool operator==(const Socks5Credentials&) const = default;
};

// "host:port", with an IPv6 host in brackets: how addresses read in every dial and proxy text.
std::string hostPort(std::string_view host, uint32_t port);

inline constexpr uint8_t kSocks5MethodNone = 0x00;
inline constexpr uint8_t kSocks5MethodPassword = 0x02;

// Asks the proxy behind `proxy` for a connection to host:port; on success the stream then
// carries the broker's bytes, and nothing past the proxy's reply has been read from it. With
// credentials, offers no-auth and user/password, else only no-auth. `proxyAddress` is the
// proxy's "host:port", used in the error texts: "socks connect tcp PROXY->HOST:PORT: reason",
// where the reason names the step or the SOCKS5 reply that failed, or is the transport's
// text. No text ever holds the password. Deadlines are the caller's to set on `proxy`.
[[nodiscard]] std::optional<Error> socks5Connect(Transport& proxy, std::string_view proxyAddress,
                                                 const std::string& host, uint16_t port,
                                                 const std::optional<Socks5Credentials>& auth);

// The first message: version 5 and the methods offered.
std::string encodeSocks5Greeting(bool withPassword);

// The RFC 1929 request. Gives a reason (never holding the password) when a field does not fit
// its length byte: a user name must have 1 to 255 bytes, a password at most 255.
Result<std::string> encodeSocks5Auth(const Socks5Credentials& auth);

// The CONNECT request: ATYP IPv4 or IPv6 for an IP literal, else a domain name of 1 to 255
// bytes.
Result<std::string> encodeSocks5Connect(const std::string& host, uint16_t port);

// Reads the two-byte method reply. Gives the chosen method, or the reason it is not usable.
Result<uint8_t> parseSocks5MethodReply(std::string_view reply, bool offeredPassword);

// Reads the two-byte RFC 1929 status reply: std::nullopt when the proxy accepted the user,
// else the reason.
std::optional<Error> parseSocks5AuthReply(std::string_view reply);

// The CONNECT reply is of variable length and read in steps. Given the bytes read so far
// (possibly none), gives how many the reply needs in all: 5 until those are there, then its
// full length. Or gives the reason it is refused or malformed: version, reply code, reserved
// byte and address type are each checked as soon as they have arrived, so a refusal is named
// even when the proxy closes the stream right after it.
Result<size_t> socks5ConnectReplyLength(std::string_view head);

// A complete CONNECT reply's bound address, "host:port" ("[v6]:port" for IPv6), or the
// reason the reply is refused or malformed (including a length that does not match).
Result<std::string> parseSocks5ConnectReply(std::string_view reply);

}  // namespace mqtt
