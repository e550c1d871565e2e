// Internal to the client library.
// One live connection to the broker, from CONNACK to its end: its event loop and its delivery
// task. The loop reads and decodes, applies the connection's rules, keeps the keep-alive timer and
// finishes the writes a caller could not; delivery calls the message handler. Deciding what a
// loss means, settling tokens and reconnecting is the owner's (the client's) business.
//
// clang-format off
// | task        | runs on, started by                      | owns                                   | waits on                       | ends when
// |-------------|------------------------------------------|----------------------------------------|--------------------------------|---------------------------
// | runLoop     | the owner's thread that made the         | the timers, the writes a caller left   | the socket, a wake-up, the     | stop()
// |             | connection, which calls it after start() | queued, the read turn                  | next timer (ppoll)             |
// | runDelivery | a thread of the owner's (startTask),     | the message handler, one call at a     | the inbox: messages or the     | the inbox has ended (a read
// |             | started by the loop once the broker has  | time, its ack; the read turn while the | read turn; room to send the    | failure, an end of stream,
// |             | sent its first packet                    | loop has handed it over                | ack, until stop()              | stop()) and is drained
// clang-format on
//
// Writing belongs to whoever holds the write turn (outbox.h); reading to whoever holds the read
// turn, with the Decoder: the loop, until delivery holds back as many messages as it may; then
// delivery, which reads, decodes and handles one packet after the other until the socket has
// nothing more, and hands the turn back (inbox.h). A flood thus runs on one thread with no
// hand-over per message. Every packet passes the connection's rules on the read turn's holder.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "codec.h"
#include "connection_rules.h"
#include "error.h"
#include "event_loop.h"
#include "inbox.h"
#include "mutex.h"
#include "outbox.h"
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
  // The read turn's holder (the loop, or delivery): SUBACK, PUBACK or PUBCOMP.
  virtual void handleAck(Connection& from, const Packet& ack) = 0;
  // Delivery task: one incoming PUBLISH, in arrival order, one at a time.
  virtual void deliver(const PublishPacket& message) = 0;
  // Any thread of the connection's, or a caller's whose write failed: the connection failed.
  // Called at most once per connection.
  virtual void connectionLost(Connection& from, const Error& reason) = 0;
  // Loop, on each keep-alive tick: a chance to time out requests without a task of their own.
  virtual void tick(Clock::time_point now) = 0;
};

// Thread rule: any thread. The owner and the store must outlive join(); the transport is the
// connection's own.
class Connection {
 public:
  using SendResult = mqtt::SendResult;

  // `decoder` may already hold bytes the broker sent right behind its CONNACK.
  Connection(ConnectionOwner& owner, Store& store, std::unique_ptr<Transport> transport,
             Decoder decoder, ConnectionTiming timing);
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

  // Hands a packet over for writing, waiting until `deadline` for room in the queue. kClosed
  // when the connection is stopping (or can write no more), kTimedOut when no room came in
  // time. Requires: not called on the loop (checked: the process aborts).
  SendResult send(Outgoing packet, Clock::time_point deadline);

  // Signals both tasks to stop and closes the socket at once, without DISCONNECT.
  // Safe from any thread, the connection's own tasks included, and more than once.
  void stop();
  // Waits for both tasks to end. Requires: not called from the delivery task, nor from the
  // loop before runLoop() has returned.
  void join();
  // After stop(): no message handler call of this connection's is running or left to come.
  // Its tasks may still be ending, so it must be joined before it is destroyed.
  bool handlersDone();

 private:
  // What one read gave: all the room it had (more may be waiting), some bytes, nothing for now, or
  // the end of reading (recorded by then).
  enum class Intake { kChunk, kSome, kNone, kEnded };

  // Delivery only.
  void runDelivery();
  void handle(const PublishPacket& message);
  void readWhileTurnIsOurs();

  // Loop only; each checks that it runs there.
  void beginInLoop();
  void onReadyInLoop(short revents);
  void readInLoop();
  void decodeInLoop();
  void takeTurnBackInLoop();
  void onTickInLoop();
  void flushInLoop();
  void updateEventsInLoop();
  void startDeliveryInLoop();
  void finishInLoop();

  // The read turn's holder only.
  Intake readSome();
  // One packet through the connection's rules: answers queued or sent, requests settled; true
  // when `packet` is a message to deliver. `onLoop`: the loop's answers bypass the callers'
  // backlog.
  bool applyRules(const Packet& packet, bool onLoop);
  // The answer and the settling a reaction calls for. Kept out of line, off the way of a flood's
  // messages, which need neither.
  [[gnu::noinline]] void actOn(const ConnectionRules::Reaction& r, const Packet& packet,
                               bool onLoop);
  void endReading(const std::optional<Error>& failure);
  // The loop's or delivery's very last step.
  void taskEnded();

  // The write turn's holder: one turn at the outbox, and what it calls for.
  Outbox::Flush writeWhileTurnIsOurs();
  void reportLoss(const Error& reason);
  void closeByUs();

  // set in the constructor, never changed
  ConnectionOwner& owner_;
  Store& store_;
  const std::unique_ptr<Transport> transport_;
  std::unique_ptr<EventLoop> loop_;
  std::optional<Error> loopError_;  // why no loop could be made

  // Each keeps its own rule (see their headers).
  Outbox outbox_;
  Inbox inbox_;
  ConnectionRules rules_;

  // the read turn's holder only: the loop, or delivery while the loop has handed it over
  Decoder decoder_;
  bool reading_ = true;  // until an end of stream, a read failure or our own close

  // loop only
  bool readTurnAway_ GUARDED_BY(*loop_) = false;  // delivery holds the read turn
  bool wantWrite_ GUARDED_BY(*loop_) = false;     // a write is waiting for room in the socket
  bool pingLost_ GUARDED_BY(*loop_) = false;      // the keep-alive has given up; no more ticks
  bool deliveryStarted_ GUARDED_BY(*loop_) = false;

  // A lone flag, set once by stop() and read by the read turn's holder before each packet.
  std::atomic<bool> stopping_{false};

  // The loop (from start()) and delivery (from its start) each count one until they end; the
  // last to end completes `ended_`, which join() waits for: one wake-up for both ends, and a
  // token, whose state outlives the connection, so the ending thread wakes the joiner after
  // letting go of every lock and then touches nothing of the connection.
  std::atomic<int> tasksLeft_{0};
  const Token ended_;

  Mutex mu_;
  // guarded by mu_
  bool loopStarted_ GUARDED_BY(mu_) = false;
  bool closedByUs_ GUARDED_BY(mu_) = false;  // our own close: the failures it causes are no loss
  bool lossReported_ GUARDED_BY(mu_) = false;
};

}  // namespace mqtt
