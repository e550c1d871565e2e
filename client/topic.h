// Internal to the client library.
// The MQTT rules for topic names (what a PUBLISH is sent to) and topic filters (what a
// SUBSCRIBE asks for), checked before anything is sent. Matching filters against names is
// the broker's business; the client has no per-topic handlers.
#pragma once

#include <optional>
#include <string>

#include "error.h"

namespace mqtt {

// std::nullopt for a usable filter: 1 to 65535 bytes, "#" only as the whole last level, "+"
// only as a whole level. Else the reason, naming the filter.
std::optional<Error> checkTopicFilter(const std::string& filter);

// std::nullopt for a usable name: 1 to 65535 bytes, no wildcard. Else the reason.
std::optional<Error> checkTopicName(const std::string& topic);

}  // namespace mqtt
