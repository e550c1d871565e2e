// Internal to the client library.
// One connection attempt: for each broker address a try at MQTT 3.1.1, and where the broker was
// reached but the handshake failed, one more try at MQTT 3.1. A try is a dial, a CONNECT and
// the broker's first packet read and judged. What happens on the accepted stream afterwards
// is the connection's business; when to attempt again is the client's.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "codec.h"
#include "connection_rules.h"
#include "error.h"
#include "settings.h"
#include "transport.h"

namespace mqtt {

// Opens a stream to host:port, dialled within its own limit; a proxy exchange ends by
// `deadline`. Dialer::dial is one.
using DialFunction = std::function<Result<std::unique_ptr<Transport>>(
    const std::string& host, uint16_t port, Clock::time_point deadline)>;

// A connection the broker has accepted: its stream with no deadlines set, a decoder that may
// already hold bytes the broker sent right behind the CONNACK, and the protocol level used.
struct Accepted {
  std::unique_ptr<Transport> transport;
  Decoder decoder;
  uint8_t level = 4;
};

// The text for a CONNACK return code other than 0, as the user reads it.
std::string refusalText(uint8_t returnCode);

// Thread rule: attempt() is const and may run on several threads at once when the dial
// function may; the client runs one attempt at a time.
class Handshake {
 public:
  // Takes the CONNECT values from `settings` (all but the protocol name and level, which each
  // try sets) and the connect timeout that bounds each try. `connectWritten`, when given, is
  // called on the try's thread each time a CONNECT has been written: work done there overlaps
  // the broker's answer instead of following it.
  Handshake(const ClientSettings& settings, DialFunction dial,
            std::function<void()> connectWritten = nullptr);

  // Tries each broker in order: at `fixedLevel` only when given, else at 4 and, after a failed
  // handshake (not after a failed dial), once more at 3. Gives the first stream accepted, or
  // the failure of the last try: a refusal's text ("not Authorized"), else "network Error : "
  // and the cause. Where the 3.1 try is answered with "unacceptable protocol version", the
  // broker does not speak 3.1, and the 3.1.1 try's failure is given instead.
  Result<Accepted> attempt(const std::vector<BrokerAddress>& brokers,
                           std::optional<uint8_t> fixedLevel) const;

 private:
  struct TryOutcome;
  TryOutcome tryLevel(const BrokerAddress& broker, uint8_t level) const;
  static Result<Accepted> readConnack(std::unique_ptr<Transport> transport, uint8_t level,
                                      std::optional<uint8_t>& refusal);

  const ConnectPacket connect_;
  const TlsConfig tls_;
  const Clock::duration connectTimeout_;
  const DialFunction dial_;
  const std::function<void()> connectWritten_;
};

}  // namespace mqtt
