// Broker addresses: the text a program adds, as host and port or the reason it is refused.
#include "url.h"

#include <gtest/gtest.h>

#include <string>

namespace mqtt {
namespace {

TEST(BrokerUrl, ReadsHostAndPortOrGivesTheReason) {
  struct Row {
    const char* url;
    std::string want;  // "host port", or the error text
  };
  const Row rows[] = {
      {"tcp://192.0.2.10:1883", "192.0.2.10 1883"},
      {"tcp://192.0.2.10", "192.0.2.10 1883"},
      {"tcp://192.0.2.10:1884/", "192.0.2.10 1884"},
      {"tcp://broker.example:65535", "broker.example 65535"},
      {"tcp://[::1]:1883", "::1 1883"},
      {"tcp://[::1]", "::1 1883"},
      {"ssl://192.0.2.10:8883",
       "unsupported broker address (only tcp://host:port): ssl://192.0.2.10:8883"},
      {"192.0.2.10:1883", "unsupported broker address (only tcp://host:port): 192.0.2.10:1883"},
      {"tcp://", "invalid broker address: tcp://"},
      {"tcp://:1883", "invalid broker address: tcp://:1883"},
      {"tcp://[::1", "invalid broker address: tcp://[::1"},
      {"tcp://[::1]1883", "invalid broker address: tcp://[::1]1883"},
      {"tcp://192.0.2.10:0", "invalid broker port: tcp://192.0.2.10:0"},
      {"tcp://192.0.2.10:65536", "invalid broker port: tcp://192.0.2.10:65536"},
      {"tcp://192.0.2.10:18x3", "invalid broker port: tcp://192.0.2.10:18x3"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.url);
    auto got = parseBrokerUrl(row.url);
    EXPECT_EQ(got ? got->host + " " + std::to_string(got->port) : got.error().text(), row.want);
  }
}

}  // namespace
}  // namespace mqtt
