// The operations that ride on a live connection: subscribe and publish, and the
// acknowledgements and deadlines that settle their tokens. What the state allows is decided
// here, under the client's lock; the packets go out through the connection.
#include <utility>

#include "client_errors.h"
#include "client_impl.h"
#include "codec.h"
#include "topic.h"

namespace mqtt {
namespace {

constexpr auto kHandOverFallback = std::chrono::seconds(30);  // used while writeTimeout is 0

}  // namespace

Token Client::Impl::subscribe(const std::string& filter, uint8_t qos) {
  if (auto err = checkTopicFilter(filter)) return Token::completed(*err);
  if (qos > 2) return Token::completed(errors::invalidQos("subscribe", qos));
  Token token;
  std::shared_ptr<Connection> conn;
  uint16_t id = 0;
  {
    MutexLock lock(mu_);
    if (repairing(state_)) {
      return Token::completed(errors::notConnectedNoResume());
    }
    if (state_ != State::kConnected) return Token::completed(errors::notConnected());
    auto added = requests_.add(Requests::Kind::kSubscribe, token);
    if (!added) return Token::completed(errors::noFreePacketId());
    id = *added;
    conn = conn_;
  }
  std::string bytes = encode(SubscribePacket{id, {{filter, qos}}});
  // A failed write shows its own text; the loss it also causes then finds the token done.
  auto sent = conn->send({PacketType::kSubscribe, std::move(bytes), std::nullopt, token},
                         handOverDeadline());
  if (sent == Connection::SendResult::kTimedOut) {
    if (takeRequest(id, token)) token.complete(errors::subscribeHandOverTimedOut());
    return token;
  }
  // kClosed: the connection is going away, and its loss handling (or the disconnect) settles
  // every pending request with its own text.
  {
    // Keeps a broker that holds the connection but never answers from stalling the caller;
    // the keep-alive ticks check it (tick()).
    MutexLock lock(mu_);
    requests_.setDeadline(id, token, Clock::now() + s_.subackTimeout);
  }
  return token;
}

Token Client::Impl::publish(const std::string& topic, uint8_t qos, bool retain,
                            std::string_view payload) {
  if (auto err = checkTopicName(topic)) return Token::completed(*err);
  if (qos > 2) return Token::completed(errors::invalidQos("publish", qos));
  if (payload.size() > kMaxRemainingLength - 2 - topic.size() - 2) {
    return Token::completed(errors::payloadTooLarge());
  }
  PublishPacket packet{false, qos, retain, topic, 0, SharedBytes(payload)};
  Token token;
  std::shared_ptr<Connection> conn;
  {
    MutexLock lock(mu_);
    bool repair = repairing(state_);
    if (!repair && state_ != State::kConnected) {
      return Token::completed(errors::notConnected());
    }
    if (qos == 0) {
      // While the connection is being repaired a QoS 0 message is dropped, not kept.
      if (repair) return Token::completed();
    } else {
      auto added = requests_.add(Requests::Kind::kPublish, token);
      if (!added) return Token::completed(errors::noFreePacketId());
      packet.packetId = *added;
      // Kept for sending again after a reconnection, with DUP set.
      store_.put(Direction::kOutgoing, packet.packetId, packet);
      if (repair) return token;
    }
    conn = conn_;
  }
  Outgoing out = unattended(packet);
  if (qos == 0) out.written = token;
  switch (conn->send(std::move(out), handOverDeadline())) {
    case Connection::SendResult::kQueued:
      break;
    case Connection::SendResult::kClosed:
      // Caught as the connection goes: QoS 0 is dropped, as while reconnecting; QoS 1 and 2
      // stay stored and pending, to go out again after the reconnection.
      if (qos == 0) token.complete();
      break;
    case Connection::SendResult::kTimedOut:
      if (qos == 0 || takeRequest(packet.packetId, token)) {
        store_.remove(Direction::kOutgoing, packet.packetId);
        token.complete(errors::publishHandOverTimedOut());
      }
      break;
  }
  return token;
}

void Client::Impl::handleAck(Connection&, const Packet& ack) {
  if (const auto* suback = std::get_if<SubackPacket>(&ack)) {
    // Whatever the return codes (a refusal included), the request has been answered.
    if (auto token = takeRequest(suback->packetId, Requests::Kind::kSubscribe)) token->complete();
    return;
  }
  const auto* a = std::get_if<AckPacket>(&ack);
  // A PUBREC is the connection's to answer, with the PUBREL that takes the message's place in
  // the store.
  if (!a || (a->type != PacketType::kPuback && a->type != PacketType::kPubcomp)) return;
  if (auto token = takeRequest(a->packetId, Requests::Kind::kPublish)) {
    store_.remove(Direction::kOutgoing, a->packetId);
    token->complete();
  }
}

void Client::Impl::tick(Clock::time_point now) {
  std::vector<Token> expired;
  {
    MutexLock lock(mu_);
    expired = requests_.takeExpired(now);
  }
  for (Token& t : expired) t.complete(errors::subackTimedOut());
}

Clock::time_point Client::Impl::handOverDeadline() const {
  return Clock::now() +
         (s_.writeTimeout > Clock::duration::zero() ? s_.writeTimeout : kHandOverFallback);
}

std::optional<Token> Client::Impl::takeRequest(uint16_t id, Requests::Kind kind) {
  MutexLock lock(mu_);
  return requests_.take(id, kind);
}

bool Client::Impl::takeRequest(uint16_t id, const Token& token) {
  MutexLock lock(mu_);
  return requests_.take(id, token);
}

}  // namespace mqtt
