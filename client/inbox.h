// Internal to the client library.
// Decoded messages on their way from the reader to the delivery task, the count and weight
// delivery holds back, and the hand-over of the read turn: once delivery holds back as many
// messages, or as much of their weight, as it may, the loop hands it the read turn instead of
// waiting for room, and delivery reads, decodes and handles the packets behind them itself, one
// after the other, until the socket has nothing more. Reading and handling are the connection's;
// this is where they meet.
#pragma once

#include <atomic>
#include <cstddef>
#include <vector>

#include "codec.h"
#include "mutex.h"

namespace mqtt {

// Owned by one connection.
// Thread rule: any thread; each method names the task it belongs to.
class Inbox {
 public:
  // Decoded messages that may wait behind the running handler, the running one included.
  // Small, so that a blocked handler soon stops everything the broker sends from being
  // processed.
  static constexpr size_t kMaxHeldBack = 8;
  // And what they may weigh together (payloads and topics): a message is taken while the
  // weight held is below this, so one larger message is still taken, on its own or behind a
  // few small ones, and memory stays within this plus the largest message.
  static constexpr size_t kMaxHeldBackBytes = 1024 * 1024;

  // What a message weighs against kMaxHeldBackBytes.
  static size_t weightOf(const PublishPacket& message) {
    return message.payload.size() + message.topic.size();
  }

  struct Room {
    size_t messages = 0;
    size_t bytes = 0;  // take another message only while those taken weigh less than this
  };
  // The loop: how much more it may decode for delivery. No messages when delivery holds back
  // all it may, by count or by weight; the read turn is then delivery's, and delivery has been
  // woken for it.
  Room roomOrHandOver();
  // The loop: messages decoded, in arrival order, and what they weigh. Requires: within what
  // roomOrHandOver() gave.
  void push(std::vector<PublishPacket>& batch, size_t weight);

  // Any thread: no message comes any more; one pushed later is dropped. Delivery ends once it
  // has handled what waits.
  void end();
  // Any thread, after end(): delivery holds nothing and will handle nothing more (no message
  // queued or in its hands, the read turn not with it), so no handler call of this inbox's is
  // left to come.
  bool settled();

  enum class Next { kMessages, kReadTurn, kEnd };
  // Delivery: waits for messages (moved into `batch`), the read turn, or the end: the inbox
  // ended and nothing waits. Requires: `batch` is empty.
  Next next(std::vector<PublishPacket>& batch);
  // Delivery: the messages next() gave have been handled.
  void handled(const std::vector<PublishPacket>& batch);
  // Delivery: gives the read turn back to the loop.
  void returnTurn();

 private:
  Mutex mu_;
  CondVar changed_;  // messages queued, the read turn handed over, or the end
  // guarded by mu_
  std::vector<PublishPacket> queue_ GUARDED_BY(mu_);
  size_t heldBack_ GUARDED_BY(mu_) = 0;  // decoded and not yet handled: queued, or being handled
  size_t heldBackBytes_ GUARDED_BY(mu_) = 0;  // what they weigh
  bool turnWithDelivery_ GUARDED_BY(mu_) = false;
  bool ended_ GUARDED_BY(mu_) = false;

  // A copy of the queue's size, written under mu_ and read without it by delivery's short look
  // before it sleeps: a lone value, and a stale reading only costs a longer look or a sleep.
  std::atomic<size_t> queuedSeen_{0};

  // delivery only: the last wait ended within a look's length, so messages come in a stream
  bool stream_ = false;
};

}  // namespace mqtt
