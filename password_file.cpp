// Reading the password file. The text read is a secret: it goes into no error and no other
// output, and reading stops one byte past the longest password, so a file that never ends (a
// device, a growing file) cannot hold the run.
#include "password_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string_view>

namespace credentials {
namespace {

constexpr std::string_view kCredentialName = "mqtt-password";

// The system's text for an errno value, lower case first, as the client's errors read.
std::string sysText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

mqtt::Error failure(const std::string& path, const std::string& reason) {
  return mqtt::Error("read password file " + path + ": " + reason);
}

// What the file at `path` holds, one trailing line feed dropped; std::nullopt when it does not
// exist and `mayBeMissing` allows that.
mqtt::Result<std::optional<std::string>> readFile(const std::string& path, bool mayBeMissing) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    int err = errno;  // copied first: building the text can change it
    if (err == ENOENT && mayBeMissing) return std::optional<std::string>();
    return failure(path, sysText(err));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return failure(path, sysText(err));
  }
  // A pipe passes a secret without a file (a shell's "<(...)"); a device could be read forever.
  if (!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode)) {
    ::close(fd);
    return failure(path, S_ISDIR(st.st_mode) ? sysText(EISDIR) : "not a regular file");
  }
  std::string text;
  // One line feed more than the longest password may follow it, and one byte more tells that
  // the file is too long.
  constexpr size_t kLimit = kMaxPasswordSize + 2;
  text.resize(kLimit);
  size_t got = 0;
  while (got < kLimit) {
    ssize_t n = ::read(fd, text.data() + got, kLimit - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return failure(path, sysText(err));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  text.resize(got);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  if (text.size() > kMaxPasswordSize) {
    return failure(path, "longer than " + std::to_string(kMaxPasswordSize) + " bytes");
  }
  return std::optional<std::string>(std::move(text));
}

const char* setValue(const Environment& env, const char* name) {
  const char* value = env ? env(name) : nullptr;
  return value != nullptr && *value != '\0' ? value : nullptr;
}

}  // namespace

mqtt::Result<std::string> readPassword(const Environment& env) {
  std::string path;
  bool mayBeMissing = false;
  if (const char* file = setValue(env, "MQTT_PASSWORD_FILE")) {
    path = file;
  } else if (const char* dir = setValue(env, "CREDENTIALS_DIRECTORY")) {
    path = std::string(dir) + "/" + std::string(kCredentialName);
    mayBeMissing = true;
  } else {
    return std::string();
  }
  auto read = readFile(path, mayBeMissing);
  if (!read) return read.error();
  return read->value_or(std::string());
}

}  // namespace credentials
