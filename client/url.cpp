// The broker address parser: the scheme says whether the connection speaks TLS, and fixes the
// port when the address gives none. Any other scheme is refused here rather than at the first
// connection try.
#include "url.h"

#include <array>
#include <charconv>
#include <string>
#include <utility>

namespace mqtt {
namespace {

struct Scheme {
  std::string_view prefix;
  bool tls;
  uint16_t port;
};

// What brokers and their clients write for MQTT over TLS: "ssl", "tls" and "mqtts" alike.
constexpr std::array<Scheme, 4> kSchemes = {{{"tcp://", false, 1883},
                                             {"ssl://", true, 8883},
                                             {"tls://", true, 8883},
                                             {"mqtts://", true, 8883}}};

}  // namespace

Result<BrokerAddress> parseBrokerUrl(std::string_view url) {
  const Scheme* scheme = nullptr;
  for (const Scheme& s : kSchemes) {
    if (url.substr(0, s.prefix.size()) == s.prefix) scheme = &s;
  }
  if (scheme == nullptr) {
    return Error("unsupported broker address (only tcp://host:port or ssl://host:port): " +
                 std::string(url));
  }
#ifndef MQTT_TLS_BUILT
  // Without a TLS transport such an address would be dialled in the clear.
  if (scheme->tls) return Error("TLS is not built into this client: " + std::string(url));
#endif
  std::string_view rest = url.substr(scheme->prefix.size());
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  BrokerAddress address;
  address.tls = scheme->tls;
  address.port = scheme->port;
  std::string_view portText;
  if (!rest.empty() && rest.front() == '[') {
    size_t close = rest.find(']');
    if (close == std::string_view::npos)
      return Error("invalid broker address: " + std::string(url));
    address.host = std::string(rest.substr(1, close - 1));
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return Error("invalid broker address: " + std::string(url));
      portText = after.substr(1);
    }
  } else {
    size_t colon = rest.rfind(':');
    address.host = std::string(rest.substr(0, colon));
    if (colon != std::string_view::npos) portText = rest.substr(colon + 1);
  }
  if (address.host.empty()) return Error("invalid broker address: " + std::string(url));
  if (!portText.empty()) {
    unsigned port = 0;
    auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    if (ec != std::errc() || end != portText.data() + portText.size() || port == 0 ||
        port > 65535) {
      return Error("invalid broker port: " + std::string(url));
    }
    address.port = static_cast<uint16_t>(port);
  }
  return address;
}

// Declared with the settings it fills; defined beside the parser it is a thin shell around.
std::optional<Error> ClientSettings::addBroker(std::string_view url) {
  auto address = parseBrokerUrl(url);
  if (!address) return address.error();
  brokers.push_back(std::move(*address));
  return std::nullopt;
}

}  // namespace mqtt
