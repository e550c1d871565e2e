// Internal to the client library.
// One live connection to the broker, from CONNACK to its end, and the four tasks that run it.
// It reads, writes, delivers and pings; deciding what a loss means, settling tokens and
// reconnecting is the owner's (the client's) business.
//
// | task         | owns                                  | waits on                     | ends when
// |--------------|---------------------------------------|------------------------------|------------------------------
// | runReader    | reading the socket, the Decoder       | bytes; room in the backlog   | a read
// fails or stop() | runWriter    | writing queued packets                | the send queue | stop(),
// a write failure, or |              |                                       | | right after
// DISCONNECT | runDelivery  | calling the message handler, its ack  | the delivery backlog | the
// reader has ended and the |              |                                       | | backlog is
// drained | runKeepAlive | PINGREQ and the ping timeout          | its tick or stop()           |
// stop() or a ping timeout
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "codec.h"
#include "error.h"
#include "store.h"
#include "token.h"
#include "transport.h"

namespace mqtt {

class Connection;

// What the connection hands up. Called from the connection's tasks, never with its locks held.
class ConnectionOwner {
 public:
  virtual ~ConnectionOwner() = default;
  // Reader task: SUBACK, UNSUBACK, PUBACK, PUBREC or PUBCOMP.
  virtual void handleAck(Connection& from, const Packet& ack) = 0;
  // Delivery task: one incoming PUBLISH, in arrival order, one at a time.
  virtual void deliver(const PublishPacket& message) = 0;
  // Any of the connection's tasks: the connection failed. Called at most once per task.
  virtual void connectionLost(Connection& from, const Error& reason) = 0;
  // Keep-alive task, on each of its ticks: a chance to time out requests without a task of
  // their own.
  virtual void tick(Clock::time_point now) = 0;
};

struct ConnectionTiming {
  std::chrono::seconds keepAlive{30};
  Clock::duration checkInterval = std::chrono::seconds(5);
  Clock::duration pingTimeout = std::chrono::seconds(10);
};

// One packet for the writer. `written`, when given, completes once the bytes are written
// (no error) or could not be (the write error, or the connection's end); `failed` completes
// only when they could not be, with that error.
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
  ~Connection();  // Requires: join() has returned, or start*() was never called.

  // Started in two steps so that the owner can mark itself connected in between.
  [[nodiscard]] std::optional<Error> startKeepAliveAndDelivery();
  [[nodiscard]] std::optional<Error> startReaderAndWriter();

  enum class SendResult { kQueued, kClosed, kTimedOut };
  // Queues a packet for the writer, waiting until `deadline` for room. kClosed when the
  // connection is stopping (or its writer has ended), kTimedOut when no room came in time.
  SendResult send(Outgoing packet, Clock::time_point deadline);

  // Signals every task to stop and closes the socket at once, without DISCONNECT.
  // Safe from any thread, the connection's own tasks included, and more than once.
  void stop();
  // Waits for every task to end. Requires: not called from one of the connection's tasks.
  void join();

 private:
  void runReader();
  void runWriter();
  void runDelivery();
  void runKeepAlive();

  void reportLoss(const Error& reason);
  void markSent();

  static int64_t nowTicks();

  // set in the constructor, never changed
  ConnectionOwner& owner_;
  Store& store_;
  const std::unique_ptr<Transport> link_;
  const ConnectionTiming timing_;
  Decoder decoder_;  // reader task only

  // Keep-alive state: written by reader, writer and keep-alive tasks, read by the keep-alive
  // task. Lone values, so atomics without a lock.
  std::atomic<int64_t> lastSent_;
  std::atomic<int64_t> lastReceived_;
  std::atomic<bool> pingOutstanding_{false};
  std::atomic<bool> stopping_{false};  // fast path for stop(); the queues below re-check it

  std::mutex sendMu_;
  std::condition_variable sendCv_;  // items queued, room freed, or stop
  // guarded by sendMu_
  std::deque<Outgoing> sendQueue_;
  bool sendClosed_ = false;

  std::mutex deliveryMu_;
  std::condition_variable deliveryCv_;  // items queued, room freed, reader done, or stop
  // guarded by deliveryMu_
  std::deque<PublishPacket> backlog_;
  bool readerStarted_ = false;
  bool readerDone_ = false;

  std::mutex stopMu_;
  std::condition_variable stopCv_;  // wakes the keep-alive task
  // guarded by stopMu_
  bool stopRequested_ = false;

  // Guards the thread handles: starting them, and one joiner at a time (the second finds
  // nothing left to join).
  std::mutex joinMu_;
  std::thread reader_;
  std::thread writer_;
  std::thread delivery_;
  std::thread keepAlive_;
};

}  // namespace mqtt
