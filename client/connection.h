// Internal to the client library.
// One live connection to the broker, from CONNACK to its end: its event loop and its delivery
// task. The loop reads and decodes, applies the session's rules, keeps the keep-alive timer and
// finishes the writes a caller could not; delivery calls the message handler. Deciding what a
// loss means, settling tokens and reconnecting is the owner's (the client's) business.
//
// clang-format off
// | task        | owns                                              | waits on                          | ends when
// |-------------|---------------------------------------------------|-----------------------------------|---------------------------
// | runLoop     | the timers, the writes a caller left queued, the  | the socket, a wake-up, the next   | stop()
// |             | read turn; runs on the task that made the         | timer (ppoll)                     |
// |             | connection                                        |                                   |
// | runDelivery | the message handler, one call at a time, its ack; | the delivery queue or the read    | reading has ended or stop(),
// |             | the read turn while the loop has handed it over;  | turn; room to send the ack, until | once the queue is drained
// |             | runs on a thread of the owner's (startTask)       | stop()                            |
// clang-format on
//
// Writing belongs to whoever holds the write turn: a caller whose packet finds nothing queued
// writes it at once on its own thread, without waiting; what the socket does not take stays
// queued and the loop finishes it. No lock is held across a socket write.
// Reading belongs to whoever holds the read turn, with the Decoder: the loop, until delivery
// holds back as many messages as it may; then delivery, which reads, decodes and handles one
// packet after the other until the socket has nothing more, and hands the turn back. A flood
// thus runs on one thread with no hand-over per message.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "codec.h"
#include "error.h"
#include "event_loop.h"
#include "session.h"
#include "store.h"
#include "token.h"
#include "transport.h"

namespace mqtt {

class Connection;

// What the connection hands up. Called from the connection's tasks, never with its locks held.
class ConnectionOwner {
 public:
  virtual ~ConnectionOwner() = default;
  // Loop: runs `body`, the connection's delivery task, on a thread of the owner's, which may be
  // one whose earlier task has ended. False when no thread could be had.
  virtual bool startTask(std::function<void()> body) = 0;
  // The read turn's holder (the loop, or delivery): SUBACK, UNSUBACK, PUBACK or PUBCOMP.
  virtual void handleAck(Connection& from, const Packet& ack) = 0;
  // Delivery task: one incoming PUBLISH, in arrival order, one at a time.
  virtual void deliver(const PublishPacket& message) = 0;
  // Any thread of the connection's, or a caller's whose write failed: the connection failed.
  // Called at most once per connection.
  virtual void connectionLost(Connection& from, const Error& reason) = 0;
  // Loop, on each keep-alive tick: a chance to time out requests without a task of their own.
  virtual void tick(Clock::time_point now) = 0;
};

// One packet to write. `written`, when given, completes once the bytes are written (no error)
// or could not be (the write error, or the connection's end); `failed` completes only when they
// could not be written, with that error.
struct Outgoing {
  PacketType type = PacketType::kPublish;
  std::string bytes;
  std::optional<Token> written;
  std::optional<Token> failed;
};

// A packet that nobody waits for: acknowledgements, packets sent again.
inline Outgoing unattended(const Packet& packet) {
  return Outgoing{typeOf(packet), encode(packet), std::nullopt, std::nullopt};
}

// Thread rule: any thread. The owner, store and transport must outlive join().
class Connection {
 public:
  // `decoder` may already hold bytes the broker sent right behind its CONNACK.
  Connection(ConnectionOwner& owner, Store& store, std::unique_ptr<Transport> link, Decoder decoder,
             ConnectionTiming timing);
  ~Connection();  // Stops and joins; Requires: as for join().

  // Readies the connection for runLoop(), which the owner then calls on a thread of its own
  // (the task that made the connection goes on as its loop). Fails when the loop's wake-up
  // descriptor could not be made or the connection was stopped; the owner marks itself
  // connected only after this has succeeded. Delivery is started by the loop once the broker
  // has sent something.
  [[nodiscard]] std::optional<Error> start();
  // Runs the loop until stop(), then ends reading and writing. Requires: start() succeeded;
  // called once. Packets sent before it runs wait in the queue for it, or go out at once.
  void runLoop();

  enum class SendResult { kQueued, kClosed, kTimedOut };
  // Hands a packet over for writing, waiting until `deadline` for room in the queue. kClosed
  // when the connection is stopping (or can write no more), kTimedOut when no room came in
  // time. Requires: not called on the loop.
  SendResult send(Outgoing packet, Clock::time_point deadline);

  // Signals both tasks to stop and closes the socket at once, without DISCONNECT.
  // Safe from any thread, the connection's own tasks included, and more than once.
  void stop();
  // Waits for both tasks to end. Requires: not called from the delivery task, nor from the
  // loop before runLoop() has returned.
  void join();

 private:
  struct Queued {
    Outgoing packet;
    size_t offset = 0;  // bytes already written
  };
  enum class Flush { kDrained, kBlocked, kClosed };
  // What one read gave: a full chunk (more may be waiting), some bytes, nothing for now, or
  // the end of reading (recorded by then).
  enum class Intake { kChunk, kSome, kNone, kEnded };

  // Delivery only.
  void runDelivery();
  void deliverUntilReadingEnds();
  void handle(const PublishPacket& message);
  void readWhileTurnIsOurs();

  // Loop only.
  void beginInLoop();
  void onReadyInLoop(short revents);
  void readInLoop();
  void decodeInLoop();
  void onTickInLoop();
  void queuePingInLoop();
  void flushInLoop();
  void updateEventsInLoop();
  void startDeliveryInLoop();
  void finishInLoop();

  // The read turn's holder only.
  Intake readSome();
  // One packet through the session's rules: answers queued or sent, requests settled; true
  // when `packet` is a message to deliver. `onLoop`: the loop's answers bypass the callers'
  // backlog.
  bool applyRules(Packet& packet, bool onLoop);
  void endReading(const std::optional<Error>& failure);

  // The write turn's holder: writes queued packets until the queue is empty, the socket is
  // full or the connection can write no more; gives up the turn on return.
  Flush writeQueued();
  std::vector<Queued> takeLeftoversLocked();
  static void settleLeftovers(std::vector<Queued>& left);
  void reportLoss(const Error& reason);
  void closeByUs();

  // set in the constructor, never changed
  ConnectionOwner& owner_;
  Store& store_;
  const std::unique_ptr<Transport> link_;
  const std::string pingreq_;
  std::unique_ptr<EventLoop> loop_;
  std::optional<Error> loopError_;  // why no loop could be made

  // the read turn's holder only
  Decoder decoder_;
  bool reading_ = true;  // until an end of stream, a read failure or our own close

  // The keep-alive's tick (loop) and the read turn's holder both apply its rules.
  std::mutex sessionMu_;
  Session session_;  // guarded by sessionMu_

  // loop only
  bool readTurnAway_ = false;  // delivery holds the read turn: the loop neither reads nor decodes
  bool wantWrite_ = false;     // a write is waiting for room in the socket
  bool pingLost_ = false;      // the keep-alive has given up; no more ticks
  bool deliveryStarted_ = false;

  // Lone flags, each set once and read by any thread, guarding nothing else.
  std::atomic<bool> stopping_{false};
  std::atomic<bool> closedByUs_{false};  // our own close: the failures it causes are not losses
  std::atomic<bool> lossReported_{false};
  std::atomic<int64_t> lastWritten_;           // clock ticks of the last packet written in full
  std::atomic<int64_t> publishReceivedAt_{0};  // clock ticks of the last PUBLISH taken in
  // Clock ticks at which the last PINGREQ's write returned, 0 once the loop has taken it. It
  // is written by whoever holds the write turn and read by the loop's tick: a lone value.
  std::atomic<int64_t> pingWrittenAt_{0};

  std::mutex sendMu_;
  std::condition_variable sendCv_;  // room freed, or the send side closed
  // guarded by sendMu_
  std::deque<Queued> sendQueue_;
  bool pingPending_ = false;  // a PINGREQ goes next, once the packet in progress is done
  bool writeTurnTaken_ = false;
  bool sendClosed_ = false;
  // The packet in progress: the write turn's holder's, or anyone's under sendMu_ while nobody
  // holds the turn.
  std::optional<Queued> current_;

  std::mutex deliveryMu_;
  std::condition_variable deliveryCv_;  // messages queued, or reading has ended
  // guarded by deliveryMu_
  std::vector<PublishPacket> deliveryQueue_;
  size_t heldBack_ = 0;  // decoded and not yet handled: queued plus the batch being delivered
  bool turnWithDelivery_ = false;  // the loop has handed delivery the read turn
  bool readingDone_ = false;
  // A copy of the queue's size, written under deliveryMu_ and read without it by delivery's
  // short look before it sleeps.
  std::atomic<size_t> queuedSeen_{0};

  std::mutex runMu_;
  std::condition_variable runCv_;  // the loop or delivery has ended
  // guarded by runMu_
  bool loopStarted_ = false;
  bool loopEnded_ = false;
  bool deliveryRunning_ = false;
};

}  // namespace mqtt
