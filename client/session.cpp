// The rules of a live connection: which packets go to delivery, which are answered at once,
// which settle a request, and when a ping is due or has gone unanswered.
#include "session.h"

#include <utility>
#include <variant>

namespace mqtt {

Session::Session(ConnectionTiming timing, Clock::time_point setUp, Store& store)
    : timing_(timing),
      store_(store),
      nextTick_(setUp + timing.checkInterval),
      lastSent_(setUp),
      lastReceived_(setUp) {}

void Session::onPublish(Store& store, const PublishPacket& message) {
  // Kept until its acknowledgement is sent, so a reconnection knows what was never acked.
  if (message.qos > 0) store.put(Direction::kIncoming, message.packetId, message);
}

void Session::received(Clock::time_point at) {
  if (at > lastReceived_) lastReceived_ = at;
}

Session::Reaction Session::onPacket(Packet packet, Clock::time_point now) {
  Reaction r;
  // Any complete packet counts as a sign of life; only a PINGRESP answers a ping.
  received(now);
  if (auto* publish = std::get_if<PublishPacket>(&packet)) {
    onPublish(store_, *publish);
    r.deliver = std::move(*publish);
    return r;
  }
  if (auto* empty = std::get_if<EmptyPacket>(&packet)) {
    if (empty->type == PacketType::kPingresp) pingOutstanding_ = false;
    return r;
  }
  if (auto* ack = std::get_if<AckPacket>(&packet)) {
    switch (ack->type) {
      case PacketType::kPubrel:
        // The incoming side closes a QoS 2 exchange on its own, without any handler.
        store_.remove(Direction::kIncoming, ack->packetId);
        r.reply = AckPacket{PacketType::kPubcomp, ack->packetId};
        break;
      case PacketType::kPubrec: {
        // Our QoS 2 publication is half done: the PUBREL takes its place in the store, so a
        // reconnection sends that instead of the message.
        AckPacket pubrel{PacketType::kPubrel, ack->packetId};
        store_.put(Direction::kOutgoing, ack->packetId, pubrel);
        r.reply = pubrel;
        break;
      }
      case PacketType::kPuback:
      case PacketType::kPubcomp:
      case PacketType::kUnsuback:
        r.settle = *ack;
        break;
      default:
        break;
    }
    return r;
  }
  if (std::holds_alternative<SubackPacket>(packet)) r.settle = std::move(packet);
  // Anything else a broker has no business sending after CONNACK is ignored.
  return r;
}

std::optional<AckPacket> Session::acknowledge(Store& store, const PublishPacket& handled) {
  if (handled.qos == 1) {
    store.remove(Direction::kIncoming, handled.packetId);
    return AckPacket{PacketType::kPuback, handled.packetId};
  }
  // At QoS 2 the message stays stored until the broker's PUBREL.
  if (handled.qos == 2) return AckPacket{PacketType::kPubrec, handled.packetId};
  return std::nullopt;
}

void Session::wrote(Clock::time_point at) {
  if (at > lastSent_) lastSent_ = at;
}

void Session::pingWritten(Clock::time_point at) {
  if (!pingOutstanding_) return;
  if (at > lastSent_) lastSent_ = at;
  if (at > pingSent_) pingSent_ = at;
}

Session::Tick Session::onTick(Clock::time_point now) {
  nextTick_ += timing_.checkInterval;
  const auto keepAlive = std::chrono::duration_cast<Clock::duration>(timing_.keepAlive);
  Tick action = Tick::kNothing;
  if (!pingOutstanding_ && (now - lastSent_ >= keepAlive || now - lastReceived_ >= keepAlive)) {
    pingOutstanding_ = true;
    // Counted as sent now until its write returns (pingWritten), also when it fails: a write
    // stuck behind a full socket cannot hold the timeout off.
    lastSent_ = now;
    pingSent_ = now;
    action = Tick::kSendPing;
  }
  if (pingOutstanding_ && now - pingSent_ >= timing_.pingTimeout) return Tick::kLost;
  return action;
}

}  // namespace mqtt
