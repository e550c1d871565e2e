// Internal to the client library.
// Reads a broker address ("tcp://host:port", "ssl://host:port") into host, port and TLS. The
// proxy URL, which has rules of its own (user info, other schemes meaning "direct"), is dial's
// business.
#pragma once

#include <string_view>

#include "error.h"
#include "settings.h"

namespace mqtt {

// Reads "tcp://host[:port][/]" (an IPv6 host in brackets; port 1883 when none is given), and
// the same for TLS with "ssl://", "tls://" or "mqtts://" (port 8883 when none is given).
// Gives the reason, naming the text, when it is not such an address.
Result<BrokerAddress> parseBrokerUrl(std::string_view url);

}  // namespace mqtt
