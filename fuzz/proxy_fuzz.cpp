// Fuzzes proxy selection. The input is three lines: a proxy URL, a NO_PROXY list and a host.
// Parsing must not fail on any bytes; a parsed proxy has a host; the decision for an
// IPv4 host must not depend on whether it is written plainly or as a mapped IPv6 address; and
// the choice made through the environment must match the list's own.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "dial.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

std::string_view takeLine(std::string_view& in) {
  size_t nl = in.find('\n');
  std::string_view line = in.substr(0, nl);
  in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string url(takeLine(in));
  std::string list(takeLine(in));
  std::string host(in);

  if (auto proxy = mqtt::parseProxyUrl(url)) {
    check(!proxy->host.empty());
  }

  auto noProxy = mqtt::NoProxyList::parse(list);
  bool exempt = noProxy.exempts(host);
  unsigned char v4[4];
  // A host with a NUL byte is a name to the list, while inet_pton would stop at the NUL.
  if (host.find('\0') == std::string::npos && inet_pton(AF_INET, host.c_str(), v4) == 1) {
    check(exempt == noProxy.exempts("::ffff:" + host));
  }

  mqtt::EnvLookup env = [&](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "ALL_PROXY") return std::string("socks5://127.0.0.2");
    if (std::string_view(name) == "NO_PROXY") return list;
    return std::nullopt;
  };
  auto config = mqtt::proxyConfigFrom(env);
  check(config.proxy.has_value());
  check(mqtt::proxyFor(config, host).has_value() == !exempt);
  return 0;
}
