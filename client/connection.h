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
// |             | started by the loop with the broker's    | time, its ack; the read turn while the | read turn; room to send the    | failure, an end of stream,
// |             | first message                            | loop has handed it over                | ack, until stop()              | stop()) and is drained
// | transport   | the read turn's holder (readNow) and the | the stream's state: a TLS session, read | never waits: each call moves   | the connection is destroyed
// | I/O         | write turn's holder (writeNow), at once  | and written under the transport's own   | what it can and says what to   |
// |             | on two threads                           | lock, held only inside a call           | poll for (Transport::Wait)     |
// clang-format on
//
// Writing belongs to whoever holds the write turn (outbox.h); reading to whoever holds the read
// turn (ReadTurn below, with the Decoder): the loop, until delivery holds back as many messages,
// or as many bytes of them, as it may; then delivery, which reads, decodes and handles one packet
// after the other until the transport says to wait, and hands the turn back (inbox.h). A flood
// thus runs on one thread with no hand-over per message. Every packet passes the connection's
// rules on the read turn's holder, through the one routine ReadTurn::run.
//
// What the broker can make us hold is bounded where it is held: the messages held back (the
// inbox), the answers we owe (the outbox), the records of QoS 2 messages not yet released (the
// store). At the first two reading pauses, and TCP's flow control holds the rest at the broker;
// past the store's bound the connection is given up.
//
// So a reader and a writer may be inside the transport at once. A transport with state shared
// by both directions (a TLS session, which no two threads may use at once) guards it with a
// lock of its own that is held across one call that never waits and never across a poll: a
// write blocked for room holds no lock against a read, the loop polls for both (tls.h).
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
#include "settings.h"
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
  // Once, as the connection is made: where every incoming PUBLISH goes, in arrival order, one at a
  // time: this handler (which may be empty), given this client; both outlive the connection.
  // Delivery calls the handler itself, so that nothing stands between a flood's messages and
  // their handler but the connection's own loop.
  struct Recipient {
    const MessageHandler& handler;
    Client* client;  // not null where the handler is not empty
  };
  virtual Recipient recipient() = 0;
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
  // connected only after this has succeeded. Delivery is started by the loop with the first
  // message the broker sends.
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
  // The decoder and the routine that reads, decodes and applies the connection's rules, one packet
  // after the other, on whichever task holds the turn. The inbox hands it over (inbox.h); every
  // hand-over is recorded here and every use checks that its caller holds the turn (the process
  // aborts otherwise, as for the loop's own methods: it is a bug, not a state).
  class ReadTurn {
   public:
    enum class Holder : uint8_t { kLoop, kDelivery };
    // Why run() returned: the transport says to wait (all that was there is decoded); messages
    // were given, as many as asked for (by count or weight) or all that were whole before the
    // next read (which may end reading, and the inbox with it: they are pushed first); the reads
    // allowed were made (more may be there, maybe held by the transport where no poll announces
    // them); as many of our answers as may wait are unwritten, so nothing more is decoded until
    // the socket takes them; or reading has ended (recorded by then) or the connection stops.
    enum class Stop : uint8_t { kWait, kGiven, kLimit, kOwed, kEnded };
    struct Outcome {
      Stop stop = Stop::kEnded;
      size_t packets = 0;  // decoded and applied
      size_t weight = 0;   // of the messages given (Inbox::weightOf)
      int reads = 0;
    };

    // `decoder` may already hold bytes the broker sent right behind its CONNACK.
    ReadTurn(Connection& c, Decoder decoder) : c_(c), decoder_(std::move(decoder)) {}

    // Decodes what is buffered and reads when nothing whole is left, until one of Stop's
    // reasons; each packet passes the connection's rules, and each message to deliver goes to
    // `deliver(PublishPacket&)`: at most `give.messages` of them, and another only while those
    // given weigh less than `give.bytes`. Answers the rules call for are queued and written at
    // once. Requires: `who` holds the turn.
    template <class Deliver>
    Outcome run(Holder who, Inbox::Room give, int maxReads, Deliver&& deliver);
    // The descriptor showed readiness, or the turn came from another task: the next run()
    // reads even when the last read was told to wait.
    void woken(Holder who);
    // Ends reading, reporting `failure` as the loss when given. Safe more than once.
    void end(Holder who, const std::optional<Error>& failure);
    bool reading(Holder who) const;
    // The poll events the next read waits for.
    short waitsFor(Holder who) const;
    // `from` gives the turn to `to`. Requires: `from` holds it.
    void handTo(Holder from, Holder to);

   private:
    void check(Holder who) const;
    bool apply(Holder who, const Packet& packet);

    Connection& c_;
    // the holder's only
    Decoder decoder_;
    bool reading_ = true;   // until an end of stream, a read failure or our own close
    bool waiting_ = false;  // the last read was told to wait, and nothing has woken us since
    bool owed_ = false;     // the last answer queued reached the outbox's bound
    Transport::Wait wait_ = Transport::Wait::kReadable;
    // Written by the giver before the hand-over's own synchronisation (the inbox's lock, a
    // post to the loop), read by every use.
    std::atomic<Holder> holder_{Holder::kLoop};
  };
  using Holder = ReadTurn::Holder;

  // Delivery only.
  void runDelivery();
  void handle(const PublishPacket& message);
  void acknowledgeHandled(const PublishPacket& message);
  void readWhileTurnIsOurs();

  // Loop only; each checks that it runs there.
  void beginInLoop();
  void onReadyInLoop(short revents);
  void readInLoop();
  void takeTurnBackInLoop();
  // The answers owed have gone below their bound: reading goes on, if it paused for them.
  void resumeInLoop();
  void onTickInLoop();
  void flushInLoop();
  void updateEventsInLoop();
  void startDeliveryInLoop();
  void finishInLoop();

  // The read turn's holder only: the answer and the settling a reaction calls for, or the end
  // of reading it calls for. Kept out of line, off the way of a flood's messages, which need
  // none. False when the answers owed have reached their bound.
  [[gnu::noinline]] bool actOn(const ConnectionRules::Reaction& r, const Packet& packet);
  // The loop's or delivery's very last step.
  void taskEnded();

  // The write turn's holder: one turn at the outbox, and what it calls for. Gives what the
  // transport waits for when the socket took only part (the loop then finishes), else kNone.
  Transport::Wait writeWhileTurnIsOurs();
  // Any thread: writes what waits when nobody holds the write turn; what the socket does not
  // take is left to the loop (finishWrite).
  void writeQueued();
  void finishWrite(Transport::Wait wait);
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

  ReadTurn readTurn_;

  const ConnectionOwner::Recipient recipient_;  // asked for once, at the start
  // The handler's function when it is a plain one, called without the wrapper's own call in
  // between: its return comes right after the handler's system calls, if it makes any, and
  // the processor mispredicts each return made then. Null for any other handler.
  using PlainHandler = void (*)(Client&, const Message&);
  PlainHandler const plainHandler_;

  // loop only
  bool readTurnAway_ GUARDED_BY(*loop_) = false;      // delivery holds the read turn
  bool wantWrite_ GUARDED_BY(*loop_) = false;         // a write is waiting for the socket
  short writeWaitsFor_ GUARDED_BY(*loop_) = POLLOUT;  // what it waits for
  bool pingLost_ GUARDED_BY(*loop_) = false;          // the keep-alive has given up; no more ticks
  // Reading paused: as many of our answers as may wait are unwritten (ReadTurn::Stop::kOwed).
  bool answersOwed_ GUARDED_BY(*loop_) = false;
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
