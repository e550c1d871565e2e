// Fuzzes the SOCKS5 client with what a hostile proxy could answer. The input is the proxy's
// byte stream; its first byte picks whether credentials are offered and how the stream is cut
// into reads. The whole exchange runs over an in-memory transport, and the reply parsers are
// also driven alone. It must never read past the reply it was waiting for, never let the
// password into a text, and the step-by-step length must agree with the one-piece parse.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "socks5.h"

namespace {

constexpr std::string_view kPassword = "fuzz-pass-7f3a";

void check(bool ok) {
  if (!ok) std::abort();
}

// Serves the input in chunks of at most `chunk` bytes, then end of stream; keeps what the
// client wrote.
class ScriptedTransport : public mqtt::Transport {
 public:
  ScriptedTransport(std::string_view in, size_t chunk) : in_(in), chunk_(chunk) {}

  mqtt::Result<size_t> read(char* buf, size_t n) override {
    size_t k = std::min({n, chunk_, in_.size()});
    std::copy_n(in_.data(), k, buf);
    in_.remove_prefix(k);
    return k;
  }
  std::optional<mqtt::Error> write(std::string_view bytes) override {
    written_.append(bytes);
    return std::nullopt;
  }
  void setReadDeadline(std::optional<mqtt::Clock::time_point>) override {}
  void setWriteDeadline(std::optional<mqtt::Clock::time_point>) override {}
  void close() override {}
  // All in memory: a call never has to wait, so there is nothing to poll.
  int descriptor() const override { return -1; }
  Progress readNow(char* buf, size_t n) override {
    return Progress{*read(buf, n), Wait::kNone, std::nullopt};
  }
  Progress writeNow(std::string_view bytes) override {
    written_.append(bytes);
    return Progress{bytes.size(), Wait::kNone, std::nullopt};
  }

  size_t unread() const { return in_.size(); }

 private:
  std::string_view in_;
  const size_t chunk_;
  std::string written_;
};

void driveConnectReply(std::string_view data) {
  // Step by step as the client reads: each answer is either a failure or asks for more bytes
  // than are there, until the reply is whole.
  size_t have = 0;
  for (;;) {
    auto need = mqtt::socks5ConnectReplyLength(data.substr(0, have));
    if (!need) return;
    check(*need >= have && *need >= 5);
    if (*need == have) {
      check(mqtt::parseSocks5ConnectReply(data.substr(0, have)).ok());
      return;
    }
    if (*need > data.size()) return;
    have = *need;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool withAuth = data[0] & 1;
  const size_t chunk = 1 + (data[0] >> 1) % 16;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);

  if (in.size() >= 2) {
    (void)mqtt::parseSocks5MethodReply(in.substr(0, 2), withAuth);
    (void)mqtt::parseSocks5AuthReply(in.substr(0, 2));
  }
  driveConnectReply(in);
  (void)mqtt::parseSocks5ConnectReply(in);

  std::optional<mqtt::Socks5Credentials> auth;
  if (withAuth) auth = mqtt::Socks5Credentials{"fuzz", std::string(kPassword)};
  ScriptedTransport proxy(in, chunk);
  auto err = mqtt::socks5Connect(proxy, "127.0.0.1:1080", "127.0.0.1", 1883, auth);
  if (err) {
    check(err->text().find(kPassword) == std::string::npos);
  } else {
    // Success read the method reply, the auth reply when the proxy chose it, and the CONNECT
    // reply, and not one byte more: what follows is the broker's.
    size_t used = 2 + (static_cast<uint8_t>(in[1]) == mqtt::kSocks5MethodPassword ? 2 : 0);
    auto reply = mqtt::socks5ConnectReplyLength(in.substr(used));
    check(reply.ok());
    check(in.size() - proxy.unread() == used + *reply);
  }
  return 0;
}
