// Broker addresses: the text a program adds, as host and port or the reason it is refused.
#include "url.h"

#include <gtest/gtest.h>

#include <string>

namespace mqtt {
namespace {

// Runs a table of addresses through parseBrokerUrl and flattens each result, parsed or refused,
// into one string, so a single comparison covers both outcomes. Rows with a TLS scheme get their
// expected text through the tls helper, which follows the build setting.
TEST(BrokerUrl, ReadsHostAndPortOrGivesTheReason) {
  struct Row {
    const char* url;
    std::string want;  // "host port", "host port tls", or the error text
  };
  // The parser appends the whole address to this text, so each row adds its own URL.
  const std::string unsupported =
      "unsupported broker address (only tcp://host:port or "
      "ssl://host:port): ";
  // A client built without TLS refuses its addresses rather than dial them in the clear.
  auto tls = [](const char* url, std::string parsed) {
#ifdef MQTT_TLS_BUILT
    (void)url;
    return parsed;
#else
    (void)parsed;
    return "TLS is not built into this client: " + std::string(url);
#endif
  };
  const Row rows[] = {
      {"tcp://192.0.2.10:1883", "192.0.2.10 1883"},
      {"tcp://192.0.2.10", "192.0.2.10 1883"},
      {"tcp://192.0.2.10:1884/", "192.0.2.10 1884"},
      {"tcp://broker.example:65535", "broker.example 65535"},
      {"tcp://[::1]:1883", "::1 1883"},
      {"tcp://[::1]", "::1 1883"},
      {"ssl://192.0.2.10:8884", tls("ssl://192.0.2.10:8884", "192.0.2.10 8884 tls")},
      {"ssl://broker.example", tls("ssl://broker.example", "broker.example 8883 tls")},
      {"tls://broker.example:1883", tls("tls://broker.example:1883", "broker.example 1883 tls")},
      {"mqtts://[2001:db8::1]/", tls("mqtts://[2001:db8::1]/", "2001:db8::1 8883 tls")},
      {"ws://192.0.2.10:8080", unsupported + "ws://192.0.2.10:8080"},
      {"SSL://192.0.2.10", unsupported + "SSL://192.0.2.10"},
      {"192.0.2.10:1883", unsupported + "192.0.2.10:1883"},
      {"tcp://", "invalid broker address: tcp://"},
      {"ssl://", tls("ssl://", "invalid broker address: ssl://")},
      {"tcp://:1883", "invalid broker address: tcp://:1883"},
      {"tcp://[::1", "invalid broker address: tcp://[::1"},
      {"tcp://[::1]1883", "invalid broker address: tcp://[::1]1883"},
      {"tcp://192.0.2.10:0", "invalid broker port: tcp://192.0.2.10:0"},
      {"mqtts://192.0.2.10:65536",
       tls("mqtts://192.0.2.10:65536", "invalid broker port: mqtts://192.0.2.10:65536")},
      {"tcp://192.0.2.10:18x3", "invalid broker port: tcp://192.0.2.10:18x3"},
  };
  for (const Row& row : rows) {
    // All rows share one expectation, so the trace tells which address failed.
    SCOPED_TRACE(row.url);
    auto got = parseBrokerUrl(row.url);
    EXPECT_EQ(got ? got->host + " " + std::to_string(got->port) + (got->tls ? " tls" : "")
                  : got.error().text(),
              row.want);
  }
}

}  // namespace
}  // namespace mqtt
