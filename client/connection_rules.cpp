// The rules of a live connection: which packets go to delivery, which are answered at once,
// which settle a request, and when a ping is due or has gone unanswered.
#include "connection_rules.h"

#include <algorithm>
#include <variant>

#include "client_errors.h"

namespace mqtt {
namespace {

constexpr Clock::duration kCheckInterval = std::chrono::seconds(5);
// Up to this Keep Alive, a check every quarter of it.
constexpr std::chrono::seconds kShortKeepAlive{10};

}  // namespace

ConnectionTiming ConnectionTiming::from(const ClientSettings& settings) {
  ConnectionTiming t;
  t.keepAliveSeconds = static_cast<uint16_t>(
      std::clamp<std::chrono::seconds::rep>(settings.keepAlive.count(), 0, UINT16_MAX));
  t.pingTimeout = settings.pingTimeout;
  const std::chrono::seconds keepAlive(t.keepAliveSeconds);
  if (settings.keepAliveCheckInterval &&
      *settings.keepAliveCheckInterval > Clock::duration::zero()) {
    t.checkInterval = *settings.keepAliveCheckInterval;
  } else if (keepAlive > Clock::duration::zero() && keepAlive <= kShortKeepAlive) {
    t.checkInterval = std::chrono::duration_cast<Clock::duration>(keepAlive) / 4;
  } else {
    t.checkInterval = kCheckInterval;
  }
  return t;
}

ConnectionRules::ConnectionRules(ConnectionTiming timing, Clock::time_point setUp, Store& store)
    : timing_(timing),
      setUp_(setUp),
      store_(store),
      nextTick_(setUp + timing.checkInterval),
      lastSent_(setUp) {}

ConnectionRules::Reaction ConnectionRules::react(const Packet& packet) {
  Reaction r;
  if (const auto* publish = std::get_if<PublishPacket>(&packet)) {
    // Kept until its acknowledgement is sent, so a reconnection knows what was never acked.
    // A broker that sends QoS 2 messages and never releases them fills the store: that broker
    // is given up, as it would otherwise be given our memory.
    if (publish->qos > 0 && !store_.put(Direction::kIncoming, publish->packetId, *publish)) {
      r.failure = errors::storeFull();
      return r;
    }
    r.deliver = true;
    return r;
  }
  if (const auto* ack = std::get_if<AckPacket>(&packet)) {
    switch (ack->type) {
      case PacketType::kPubrel:
        // The incoming side closes a QoS 2 exchange on its own, without any handler.
        store_.remove(Direction::kIncoming, ack->packetId);
        r.reply = AckPacket{PacketType::kPubcomp, ack->packetId};
        break;
      case PacketType::kPubrec: {
        // Our QoS 2 publication is half done: the PUBREL takes its place in the store, so a
        // reconnection sends that instead of the message. A PUBREC for nothing we sent is
        // still answered, but nothing is stored for it: the broker chooses those identifiers.
        AckPacket pubrel{PacketType::kPubrel, ack->packetId};
        store_.replace(Direction::kOutgoing, ack->packetId, pubrel);
        r.reply = pubrel;
        break;
      }
      case PacketType::kPuback:
      case PacketType::kPubcomp:
        r.settle = true;
        break;
      default:
        // An UNSUBACK among them: the client sends no UNSUBSCRIBE, so it answers nothing.
        break;
    }
    return r;
  }
  if (const auto* empty = std::get_if<EmptyPacket>(&packet)) {
    if (empty->type == PacketType::kPingresp) pingresps_ = (pingresps_ + 1) & kCountMask;
    return r;
  }
  r.settle = std::holds_alternative<SubackPacket>(packet);
  // Anything else a broker has no business sending after CONNACK is ignored.
  return r;
}

std::optional<AckPacket> ConnectionRules::acknowledgeStored(Store& store,
                                                           const PublishPacket& handled) {
  if (handled.qos == 1) {
    store.remove(Direction::kIncoming, handled.packetId);
    return AckPacket{PacketType::kPuback, handled.packetId};
  }
  // At QoS 2 the message stays stored until the broker's PUBREL.
  if (handled.qos == 2) return AckPacket{PacketType::kPubrec, handled.packetId};
  return std::nullopt;
}

ConnectionRules::Tick ConnectionRules::onTick(Clock::time_point now, const WriteTimes& written) {
  nextTick_ += timing_.checkInterval;
  if (timing_.keepAliveSeconds == 0) return Tick::kNothing;
  const uint64_t heard = heard_.load(std::memory_order_relaxed);
  const uint64_t pingresps = heard & kCountMask;
  // A reading from before set-up (the reader's clock is a coarse one) counts as set-up.
  const Clock::time_point lastReceived = std::max(
      setUp_, Clock::time_point(Clock::duration(static_cast<Clock::rep>(heard & ~kCountMask))));
  if (pingOutstanding_ && pingresps != pingrespsAtPing_) pingOutstanding_ = false;
  if (written.packet > lastSent_) lastSent_ = written.packet;
  // The outstanding PINGREQ's write has returned: the timeout counts from there. A report of an
  // earlier ping's write is older than this one's tick and changes nothing.
  if (pingOutstanding_ && written.ping > pingSent_) {
    if (written.ping > lastSent_) lastSent_ = written.ping;
    pingSent_ = written.ping;
  }

  const Clock::duration keepAlive = std::chrono::seconds(timing_.keepAliveSeconds);
  Tick action = Tick::kNothing;
  if (!pingOutstanding_ && (now - lastSent_ >= keepAlive || now - lastReceived >= keepAlive)) {
    pingOutstanding_ = true;
    pingrespsAtPing_ = pingresps;
    // Counted as sent now until its write returns, also when it fails: a write stuck behind a
    // full socket cannot hold the timeout off.
    lastSent_ = now;
    pingSent_ = now;
    action = Tick::kSendPing;
  }
  if (pingOutstanding_ && now - pingSent_ >= timing_.pingTimeout) return Tick::kLost;
  return action;
}

}  // namespace mqtt
