// Internal to the client library.
// The rules of one live connection, from CONNACK to its end, with no socket and no thread:
// a packet from the broker or a keep-alive tick goes in, what to do comes out (hand a message
// to delivery, answer a PUBREL or a PUBREC, settle a request, write a PINGREQ, declare the
// connection lost). Carrying bytes and time to it is the connection's job.
#pragma once

#include <chrono>
#include <optional>

#include "clock.h"
#include "codec.h"
#include "error.h"
#include "store.h"

namespace mqtt {

// Taken from the client's settings for each connection.
struct ConnectionTiming {
  std::chrono::seconds keepAlive{};
  Clock::duration checkInterval{};
  Clock::duration pingTimeout{};
};

// Owned by one connection, set up afresh for each. Keeps the store's record of the QoS 1 and 2
// exchanges in step with the packets it sees. The store must outlive the session.
// Thread rule: not thread-safe; one thread at a time (the connection keeps it under a lock of its
// own). The static onPublish() and acknowledge() are the exceptions.
class Session {
 public:
  Session(ConnectionTiming timing, Clock::time_point setUp, Store& store);

  // What one complete packet from the broker calls for. Any combination may be empty.
  struct Reaction {
    std::optional<PublishPacket> deliver;  // to the delivery task, behind those before it
    std::optional<AckPacket> reply;        // to write now: PUBCOMP for PUBREL, PUBREL for PUBREC
    std::optional<Packet> settle;          // SUBACK, UNSUBACK, PUBACK or PUBCOMP, for the owner
  };
  // `packet` was read in full at `now`.
  Reaction onPacket(Packet packet, Clock::time_point now);
  // What a PUBLISH calls for besides its delivery, for a caller that hands the message on
  // itself and reports the sign of life with received(): the store's record of it.
  // Thread rule: any thread; it touches only the store, as acknowledge() does.
  static void onPublish(Store& store, const PublishPacket& message);
  // A packet taken from the stream at `at`, reported outside onPacket().
  void received(Clock::time_point at);

  // The acknowledgement a delivered message calls for once its handler has returned: PUBACK at
  // QoS 1, PUBREC at QoS 2, none at QoS 0.
  // Thread rule: any thread (the delivery task's); it touches only the store.
  static std::optional<AckPacket> acknowledge(Store& store, const PublishPacket& handled);

  // A packet other than a PINGREQ has been written in full at `at`.
  void wrote(Clock::time_point at);
  // The outstanding PINGREQ's write returned at `at` (written, or failed): the ping timeout
  // counts from there. Until then it counts from the tick that sent it, so a write that never
  // returns cannot hold the timeout off.
  void pingWritten(Clock::time_point at);

  enum class Tick { kNothing, kSendPing, kLost };
  // The keep-alive check that was due at nextTick(), run at `now`; the next one falls one check
  // interval later. kSendPing: write a PINGREQ as soon as the packet in progress is finished;
  // it counts as sent at `now` until pingWritten() says when its write returned. kLost: the
  // ping went unanswered for the ping timeout; the reason is pingTimeoutError().
  Tick onTick(Clock::time_point now);
  Clock::time_point nextTick() const { return nextTick_; }

  static Error pingTimeoutError() { return Error("pingresp not received, disconnecting"); }

 private:
  const ConnectionTiming timing_;
  Store& store_;
  Clock::time_point nextTick_;
  Clock::time_point lastSent_;
  Clock::time_point lastReceived_;
  Clock::time_point pingSent_{};
  bool pingOutstanding_ = false;
};

}  // namespace mqtt
