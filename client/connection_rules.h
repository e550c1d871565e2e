// Internal to the client library.
// The rules of one live connection, from CONNACK to its end, with no socket and no thread:
// a packet from the broker or a keep-alive tick goes in, what to do comes out (hand a message
// to delivery, answer a PUBREL or a PUBREC, settle a request, write a PINGREQ, declare the
// connection lost). Carrying bytes and time to it is the connection's job.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <variant>

#include "clock.h"
#include "codec.h"
#include "error.h"
#include "settings.h"
#include "store.h"

namespace mqtt {

// The keep-alive's timing, derived from the client's settings in one place (from()), so that
// the Keep Alive that CONNECT announces is the one the rules keep.
struct ConnectionTiming {
  // Whole seconds, as CONNECT carries them; 0 switches the keep-alive off (MQTT 3.1.1): no
  // PINGREQ is sent and no ping timeout runs.
  uint16_t keepAliveSeconds = 0;
  // The ticks that check the keep-alive and the deadlines of pending requests; they run with
  // the keep-alive off too.
  Clock::duration checkInterval{};
  Clock::duration pingTimeout{};

  // Keep Alive is the settings' value, negative ones as 0 and those above 65,535 s as 65,535 s,
  // the most CONNECT can carry. The check interval is the settings' when it is above 0, else
  // 5 s while Keep Alive is above 10 s or off, a quarter of Keep Alive at 10 s or less.
  static ConnectionTiming from(const ClientSettings& settings);
};

// Our side's signs of life, as the writers record them: when the last packet was written in
// full, and when the last PINGREQ's write returned (written, or failed).
struct WriteTimes {
  Clock::time_point packet;
  Clock::time_point ping;
};

// Owned by one connection, set up afresh for each; what outlives a connection, MQTT's session,
// is the store's. Keeps the store's record of the QoS 1 and 2 exchanges in step with the
// packets it sees. The store must outlive the rules.
// Thread rule: onPacket() on one thread at a time (whoever reads the stream), onTick() and
// nextTick() on one thread at a time (the keep-alive's); the two sides run beside each other
// and share one word, the broker's signs of life. acknowledge() on any thread.
class ConnectionRules {
 public:
  ConnectionRules(ConnectionTiming timing, Clock::time_point setUp, Store& store);

  // What one complete packet from the broker calls for. Any combination may be empty.
  struct Reaction {
    bool deliver = false;  // the packet is a message for the delivery task, behind those before it
    bool settle = false;   // the packet answers a request (SUBACK, PUBACK, PUBCOMP)
    std::optional<AckPacket> reply;  // to write now: PUBCOMP for PUBREL, PUBREL for PUBREC
    std::optional<Error> failure;    // the connection cannot go on: the store is full
  };
  // `packet` was read in full at `now`; a message to deliver or an answer to settle stays in it,
  // for the caller to hand on. Inline, as it runs for each packet of a flood: a QoS 0 message
  // needs only the sign of life.
  Reaction onPacket(const Packet& packet, Clock::time_point now) {
    Reaction r;
    const auto* publish = std::get_if<PublishPacket>(&packet);
    if (publish && publish->qos == 0) {
      r.deliver = true;
    } else {
      r = react(packet);
    }
    // Any complete packet counts as a sign of life; only a PINGRESP answers a ping, counted by
    // react(). The reader is the word's only writer, so a plain store does.
    const auto at = static_cast<uint64_t>(now.time_since_epoch().count());
    heard_.store((at & ~kCountMask) | pingresps_, std::memory_order_relaxed);
    return r;
  }

  // The acknowledgement a delivered message calls for once its handler has returned: PUBACK at
  // QoS 1, PUBREC at QoS 2, none at QoS 0.
  // Inline for a flood's QoS 0 messages, which need none.
  static std::optional<AckPacket> acknowledge(Store& store, const PublishPacket& handled) {
    if (handled.qos == 0) return std::nullopt;
    return acknowledgeStored(store, handled);
  }

  enum class Tick { kNothing, kSendPing, kLost };
  // The keep-alive check that was due at nextTick(), run at `now` with what the writers have
  // recorded; the next one falls one check interval later. kSendPing: write a PINGREQ as soon as
  // the packet in progress is finished; it counts as sent at `now` until `written.ping` says
  // when its write returned, so a write that never returns cannot hold the timeout off. kLost:
  // the ping went unanswered for the ping timeout; the reason is errors::pingTimeout().
  Tick onTick(Clock::time_point now, const WriteTimes& written);
  Clock::time_point nextTick() const { return nextTick_; }

 private:
  // acknowledge() at QoS 1 and 2.
  static std::optional<AckPacket> acknowledgeStored(Store& store, const PublishPacket& handled);
  // What a packet other than a QoS 0 PUBLISH calls for.
  Reaction react(const Packet& packet);

  // The word's two parts: the clock's reading at the last packet read (0 before the first),
  // with the low bits (65 microseconds' worth, nothing beside a keep-alive) holding instead the
  // PINGRESPs read so far, modulo 2^16.
  static constexpr uint64_t kCountMask = (uint64_t{1} << 16) - 1;

  // set in the constructor, never changed
  const ConnectionTiming timing_;
  const Clock::time_point setUp_;
  Store& store_;

  // The broker's signs of life, stored by onPacket() and loaded by onTick(): one word, so that
  // the reader records each packet with one store and no lock while the tick runs beside it.
  std::atomic<uint64_t> heard_{0};

  // onPacket() only
  uint64_t pingresps_ = 0;  // the count in heard_

  // onTick() only
  Clock::time_point nextTick_;
  Clock::time_point lastSent_;
  Clock::time_point pingSent_{};
  bool pingOutstanding_ = false;
  uint64_t pingrespsAtPing_ = 0;  // the count of PINGRESPs when the outstanding ping was sent
};

}  // namespace mqtt
