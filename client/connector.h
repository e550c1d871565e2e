// Internal to the client library.
// The attempts that end in a stream the broker accepted: one after another, with the connect-retry
// interval or the back-offs between them, at the protocol level that the first success fixes.
// Whether another attempt is still wanted, and waiting for it, is the client's to say (it keeps
// the states); setting a connection up on the stream it hands over is the client's too.
#pragma once

#include <functional>
#include <optional>

#include "backoff.h"
#include "dial.h"
#include "error.h"
#include "handshake.h"
#include "settings.h"

namespace mqtt {

// Owner: the client, whose settings it reads for its whole life.
// Thread rule: not thread-safe. The client runs one connect operation or one reconnection at a
// time (its states order them), each on one task; so no use of a back-off ever interleaves with
// another, and the level is read and fixed by one task at a time.
class Connector {
 public:
  // Waits up to `delay` (not at all for 0), then gives whether another attempt is still
  // wanted. The client's: changes of its state end the wait early.
  using Pause = std::function<bool(Clock::duration delay)>;

  // `connectWritten`: as for Handshake. `dial`, for tests: opens the streams in place of the
  // connector's own Dialer. Requires: `settings` outlives the connector.
  Connector(const ClientSettings& settings, std::function<void()> connectWritten,
            DialFunction dial = nullptr);

  // The connect operation's attempts: one, or with connect retry one after another, the
  // connect-retry interval apart, while `pause` says go on. Gives the first stream accepted,
  // else the last attempt's failure.
  Result<Accepted> connect(const Pause& pause);

  // A reconnection's attempts: first the loss back-off's delay, then an attempt after each
  // `pause` that says go on, with the attempt back-off's delay after every failure. Failures are
  // not reported. Gives the first stream accepted, or none once `pause` has said stop.
  std::optional<Accepted> reconnect(const Pause& pause);

 private:
  // One attempt at the level fixed by the settings or an earlier success, else with the
  // fall-back; a success fixes its level for every later attempt.
  Result<Accepted> attempt();

  const ClientSettings& s_;
  Dialer dialer_;
  const Handshake handshake_;
  Backoff lossBackoff_;
  Backoff attemptBackoff_;
  std::optional<uint8_t> level_;
};

}  // namespace mqtt
