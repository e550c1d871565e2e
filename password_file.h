// The password the program connects with, read when it runs and never built in: from the file
// that MQTT_PASSWORD_FILE names, else from "mqtt-password" in the directory of credentials that
// systemd's LoadCredential= passes as CREDENTIALS_DIRECTORY. Beside the client library, for the
// program and its tests: the library itself reads no files.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "error.h"

namespace credentials {

// Gives an environment variable's value, nullptr when unset.
using Environment = std::function<const char*(const char* name)>;

// The longest password CONNECT can carry: its length travels in two bytes.
inline constexpr size_t kMaxPasswordSize = 65535;

// The password as the environment says where to find it, one trailing line feed dropped.
// MQTT_PASSWORD_FILE, when set and not empty, names the file, which must be readable; else
// CREDENTIALS_DIRECTORY, when set and not empty, holds it as "mqtt-password", which may be
// missing (the unit loads other credentials only). Neither: no password (an empty text).
// Gives "read password file PATH: REASON" when the named file cannot be read, is not a regular
// file or a pipe, or holds more than kMaxPasswordSize bytes; never anything of its contents.
// Thread rule: one thread at a time (the system's error texts come from strerror).
mqtt::Result<std::string> readPassword(const Environment& env);

}  // namespace credentials
