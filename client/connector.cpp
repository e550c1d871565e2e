// The connect operation's attempts and a reconnection's, with the waits between them.
#include "connector.h"

#include <utility>

namespace mqtt {

Connector::Connector(const ClientSettings& settings, std::function<void()> connectWritten,
                     DialFunction dial)
    : s_(settings),
      dialer_(s_.dialTimeout),
      handshake_(s_,
                 dial ? std::move(dial)
                      : DialFunction([this](const std::string& host, uint16_t port,
                                            Clock::time_point deadline) {
                          // Captures `this`, so the connector must stay at one address for as long
                          // as handshake_ can dial.
                          return dialer_.dial(host, port, deadline);
                        }),
                 std::move(connectWritten)),
      lossBackoff_(s_.initialReconnectDelay, s_.maxReconnectInterval, s_.lossRepeatWindow, true),
      attemptBackoff_(s_.initialReconnectDelay, s_.maxReconnectInterval, s_.connectTimeout, false) {
  // Any other version leaves level_ empty, which leaves the choice to the handshake until a
  // success.
  if (s_.protocolVersion == 3 || s_.protocolVersion == 4) {
    level_ = static_cast<uint8_t>(s_.protocolVersion);
  }
}

Result<Accepted> Connector::connect(const Pause& pause) {
  for (;;) {
    auto result = attempt();
    // The tests run left to right, so a success or a sole attempt returns without calling `pause`.
    if (result.ok() || !s_.connectRetry || !pause(s_.connectRetryInterval)) return result;
  }
}

std::optional<Accepted> Connector::reconnect(const Pause& pause) {
  bool goOn = pause(lossBackoff_.next(Clock::now()));
  while (goOn) {
    auto result = attempt();
    if (result.ok()) return std::move(*result);
    // next() advances the back-off before `pause` answers, so a delay cut short still counts:
    // stopped at 2 s, the next reconnection's first failure soon after asks for 4 s.
    goOn = pause(attemptBackoff_.next(Clock::now()));
  }
  return std::nullopt;
}

Result<Accepted> Connector::attempt() {
  auto result = handshake_.attempt(s_.brokers, level_);
  // A failure leaves level_ as it was.
  if (result.ok()) level_ = result->level;
  return result;
}

}  // namespace mqtt
