// Internal to the client library.
// The texts of the client layer, in one place: why an operation is refused or times out, what
// the tokens still pending complete with when a connection or the client goes, and a
// connection's own failures. The layers below form theirs where the facts are (the transport,
// the codec, SOCKS5, the dial, the topic and address checks); these come on top.
#pragma once

#include <cstdint>
#include <string>

#include "error.h"

namespace mqtt::errors {

// The operations' refusals, given at once.
inline Error alreadyConnecting() { return Error("already connected or connecting"); }
inline Error notConnected() { return Error("not currently connected"); }
// While a loss is under way: the client does not keep subscriptions to send again.
inline Error notConnectedNoResume() {
  return Error("not currently connected and ResumeSubs not set");
}
// `operation`: "subscribe" or "publish".
inline Error invalidQos(const char* operation, uint8_t qos) {
  return Error(std::string("invalid QoS for ") + operation + ": " + std::to_string(qos));
}
inline Error payloadTooLarge() { return Error("payload too large"); }
inline Error noFreePacketId() { return Error("no free packet identifier"); }

// No room came for the packet before the write timeout.
inline Error subscribeHandOverTimedOut() { return Error("subscribe was broken by timeout"); }
inline Error publishHandOverTimedOut() { return Error("publish was broken by timeout"); }
inline Error subackTimedOut() { return Error("subscribe timed out waiting for SUBACK"); }

// What the tokens still pending complete with when the connection or the client goes.
inline Error lostBeforeSubscribe() { return Error("connection lost before Subscribe completed"); }
inline Error lostBeforePublish() { return Error("connection lost before Publish completed"); }
inline Error disconnectedBeforeCompletion() {
  return Error("client disconnected before the operation completed");
}
inline Error clientDestroyed() { return Error("client destroyed"); }
inline Error closedBeforeSent() { return Error("connection closed before the packet was sent"); }

// A connection's own failures.
inline Error pingTimeout() { return Error("pingresp not received, disconnecting"); }
// The broker's QoS 2 messages, never released, would take the store past its bound.
inline Error storeFull() { return Error("too many QoS 2 messages awaiting PUBREL"); }
inline Error cannotStartConnectTask() { return Error("cannot start the connect task"); }
inline Error cannotStartDeliveryTask() { return Error("cannot start the delivery task"); }
inline Error cannotStartLoop(const Error& cause) {
  return Error("cannot start the connection's loop: " + cause.text());
}
inline Error stoppedBeforeStart() { return Error("connection stopped before it started"); }

}  // namespace mqtt::errors
