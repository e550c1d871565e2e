// A live connection on one event loop plus the delivery task. The loop reads only while
// delivery has room, so a handler that blocks soon stops everything the broker sends from
// being processed, ping responses included, while the keep-alive timer still runs; writes go
// out on the caller's thread when nothing is queued ahead of them, and the loop finishes what
// the socket would not take.
#include "connection.h"

#include <poll.h>
#include <time.h>

#include <utility>

namespace mqtt {
namespace {

// Decoded messages that may wait behind the running handler, the running one included. Small,
// so a blocked handler soon stops the connection's processing. Delivery takes what waits in one
// batch. Once they are all taken the loop hands its read turn to delivery instead of waiting for
// room: delivery then reads and decodes the next packets itself, one behind the other, and hands
// the turn back when the socket has nothing more. So a flood costs no hand-over per message, and
// a blocked handler holds back no more than this.
constexpr size_t kMaxHeldBack = 8;
// Packets that callers may queue before they are held back (the loop's own go in regardless).
constexpr size_t kSendBacklog = 64;
constexpr size_t kReadChunk = 64 * 1024;
// Reads per readiness report, so that a flood cannot keep timers and posts waiting.
constexpr int kReadsPerTurn = 16;

// How long delivery keeps looking for the next message before it sleeps: longer than the loop
// takes to read and decode the next one in a stream of messages, and shorter than a sleep and a
// wake-up.
constexpr auto kSpin = std::chrono::microseconds(50);

int64_t nowTicks() { return Clock::now().time_since_epoch().count(); }

// When a packet was taken from the stream, the keep-alive's sign of life. Bytes read but not
// yet decoded count as not received, so it is the time of the decoding, once per packet: the
// coarse clock, the same as Clock's but read from the kernel's last tick, costs a flood almost
// nothing, and lags by at most that tick (a few milliseconds), nothing beside a keep-alive.
Clock::time_point coarseNow() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
      std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
}

void relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Spins until `done` or kSpin has passed; true when `done`.
template <class Done>
bool spinUntil(Done done) {
  const auto until = Clock::now() + kSpin;
  for (int i = 0;; ++i) {
    if (done()) return true;
    relax();
    if ((i & 63) == 63 && Clock::now() >= until) return done();
  }
}

Error closedBeforeSent() { return Error("connection closed before the packet was sent"); }

}  // namespace

Connection::Connection(ConnectionOwner& owner, Store& store, std::unique_ptr<Transport> link,
                       Decoder decoder, ConnectionTiming timing)
    : owner_(owner),
      store_(store),
      link_(std::move(link)),
      pingreq_(encode(EmptyPacket{PacketType::kPingreq})),
      decoder_(std::move(decoder)),
      session_(timing, Clock::now(), store),
      lastWritten_(nowTicks()) {
  auto created = EventLoop::create();
  if (created.ok()) {
    loop_ = std::move(*created);
  } else {
    loopError_ = Error("cannot start connection task: " + created.error().text());
  }
}

Connection::~Connection() {
  stop();
  join();
}

std::optional<Error> Connection::start() {
  if (loopError_) return loopError_;
  std::lock_guard lock(runMu_);
  // Checked under runMu_, which stop() takes after setting the flag: either the loop is to
  // run and stop() finds it so, or stop() has settled everything and nothing runs.
  if (stopping_.load()) return Error("connection stopped before it started");
  loopStarted_ = true;
  return std::nullopt;
}

void Connection::stop() {
  if (stopping_.exchange(true)) return;
  closeByUs();
  {
    std::lock_guard lock(sendMu_);
    sendClosed_ = true;
  }
  sendCv_.notify_all();
  bool started = false;
  {
    std::lock_guard lock(runMu_);
    started = loopStarted_;
    if (!started) loopEnded_ = true;
  }
  if (started) {
    loop_->quit();
    // Delivery ends as soon as it has handled what it holds, without waiting for the loop's
    // end to tell it: the two end side by side. Taken and dropped so that the wake-up cannot
    // fall between delivery's look at the flag and its wait.
    { std::lock_guard lock(deliveryMu_); }
    deliveryCv_.notify_all();
    return;
  }
  // No loop will run: settle here what it would have settled at its end.
  std::vector<Queued> left;
  {
    std::lock_guard lock(sendMu_);
    if (!writeTurnTaken_) left = takeLeftoversLocked();
  }
  settleLeftovers(left);
  {
    std::lock_guard lock(deliveryMu_);
    readingDone_ = true;
  }
  deliveryCv_.notify_all();
  runCv_.notify_all();
}

void Connection::join() {
  std::unique_lock lock(runMu_);
  // No deadline: the loop ends at stop(), which every caller of join() has made, and delivery
  // once the loop has ended reading and it has handled what it held.
  runCv_.wait(lock, [&] { return (!loopStarted_ || loopEnded_) && !deliveryRunning_; });
}

void Connection::closeByUs() {
  // Set first: the failures the close causes must already find it.
  closedByUs_.store(true);
  link_->close();
}

void Connection::reportLoss(const Error& reason) {
  // Our own close is no loss, and the first report is the only one the owner needs.
  if (closedByUs_.load() || lossReported_.exchange(true)) return;
  owner_.connectionLost(*this, reason);
}

// ---- The loop ----

void Connection::runLoop() {
  loop_->post([this] { beginInLoop(); });
  loop_->run();
  finishInLoop();
}

void Connection::beginInLoop() {
  loop_->watchInLoop(link_->descriptor(), POLLIN,
                     [this](short revents) { onReadyInLoop(revents); });
  loop_->addTimerInLoop(session_.nextTick(), [this] { onTickInLoop(); });
  // The broker may have sent packets right behind the CONNACK, in the bytes the handshake read.
  decodeInLoop();
  updateEventsInLoop();
}

void Connection::onReadyInLoop(short revents) {
  const short failed = POLLERR | POLLHUP;
  if (wantWrite_ && (revents & (POLLOUT | failed))) flushInLoop();
  if (!readTurnAway_ && reading_ && (revents & (POLLIN | failed))) readInLoop();
  updateEventsInLoop();
}

void Connection::updateEventsInLoop() {
  short events = 0;
  if (!readTurnAway_ && reading_) events |= POLLIN;
  if (wantWrite_) events |= POLLOUT;
  loop_->setEventsInLoop(events);
}

void Connection::readInLoop() {
  for (int i = 0; i < kReadsPerTurn && !readTurnAway_; ++i) {
    const Intake got = readSome();
    if (got != Intake::kChunk) {
      if (got == Intake::kSome) decodeInLoop();
      return;
    }
    decodeInLoop();
  }
}

Connection::Intake Connection::readSome() {
  char* room = decoder_.prepare(kReadChunk);
  Transport::Progress got = link_->readNow(room, kReadChunk);
  decoder_.commit(got.bytes);
  if (got.error) {
    endReading(closedByUs_.load() ? std::nullopt : got.error);
    return Intake::kEnded;
  }
  if (got.wouldBlock) return Intake::kNone;
  if (got.bytes == 0) {
    endReading(decoder_.endOfStream());
    return Intake::kEnded;
  }
  return got.bytes < kReadChunk ? Intake::kSome : Intake::kChunk;
}

bool Connection::applyRules(Packet& packet, bool onLoop) {
  if (const auto* message = std::get_if<PublishPacket>(&packet)) {
    // The common case of a flood, without the session's lock: the sign of life goes to the
    // tick as a lone value.
    Session::onPublish(store_, *message);
    publishReceivedAt_.store(coarseNow().time_since_epoch().count(), std::memory_order_relaxed);
    return true;
  }
  Session::Reaction r;
  {
    std::lock_guard lock(sessionMu_);
    r = session_.onPacket(std::move(packet), coarseNow());
  }
  if (r.reply) {
    if (onLoop) {
      // The loop's own answers go in whatever the callers' backlog; decodeInLoop writes them.
      std::lock_guard lock(sendMu_);
      if (!sendClosed_) sendQueue_.push_back({unattended(*r.reply)});
    } else {
      send(unattended(*r.reply), Clock::time_point::max());
    }
  }
  if (r.settle) owner_.handleAck(*this, *r.settle);
  return false;
}

void Connection::decodeInLoop() {
  // After an end of stream nothing whole is left to decode, and after a failure the decoder
  // only repeats it; while delivery holds the read turn the decoder is delivery's.
  if (!reading_ || readTurnAway_) return;
  std::optional<Error> failure;
  bool decodedAny = false;
  std::vector<PublishPacket> batch;
  Packet packet;
  for (;;) {
    size_t room = 0;
    {
      std::lock_guard lock(deliveryMu_);
      room = kMaxHeldBack - heldBack_;
      if (room == 0) {
        // Delivery holds back as much as it may. Rather than wait for room, hand it the read
        // turn: it goes on from here once it has handled what it holds. Nothing more is decoded
        // meanwhile, so a PINGRESP behind a blocked handler waits too.
        readTurnAway_ = true;
        turnWithDelivery_ = true;
      }
    }
    if (readTurnAway_) {
      deliveryCv_.notify_one();
      break;
    }
    bool drained = false;
    while (batch.size() < room) {
      std::optional<Error> err;
      Decoder::Status status = decoder_.next(packet, err);
      if (status == Decoder::Status::kNeedMore) {
        drained = true;
        break;
      }
      if (status == Decoder::Status::kError) {
        failure = *err;
        break;
      }
      decodedAny = true;
      if (applyRules(packet, true)) batch.push_back(std::get<PublishPacket>(std::move(packet)));
    }
    // Delivery is started once the broker has sent something, off the way to the first
    // request.
    if (decodedAny && !deliveryStarted_) startDeliveryInLoop();
    if (!batch.empty()) {
      bool wake = false;
      {
        std::lock_guard lock(deliveryMu_);
        wake = deliveryQueue_.empty();
        for (auto& p : batch) deliveryQueue_.push_back(std::move(p));
        heldBack_ += batch.size();
        queuedSeen_.store(deliveryQueue_.size(), std::memory_order_relaxed);
      }
      batch.clear();
      if (wake) deliveryCv_.notify_one();
    }
    if (drained || failure) break;
  }
  flushInLoop();
  if (failure) endReading(failure);
}

void Connection::endReading(const std::optional<Error>& failure) {
  if (!reading_) return;
  reading_ = false;
  if (failure) reportLoss(*failure);
  {
    std::lock_guard lock(deliveryMu_);
    readingDone_ = true;
  }
  deliveryCv_.notify_all();
}

void Connection::startDeliveryInLoop() {
  deliveryStarted_ = true;
  {
    std::lock_guard lock(runMu_);
    deliveryRunning_ = true;
  }
  if (owner_.startTask([this] { runDelivery(); })) return;
  {
    std::lock_guard lock(runMu_);
    deliveryRunning_ = false;
  }
  endReading(Error("cannot start the delivery task"));
}

void Connection::onTickInLoop() {
  if (pingLost_) return;
  const Clock::time_point now = Clock::now();
  Session::Tick tick = Session::Tick::kNothing;
  {
    std::lock_guard lock(sessionMu_);
    session_.wrote(Clock::time_point(Clock::duration(lastWritten_.load())));
    session_.received(Clock::time_point(Clock::duration(publishReceivedAt_.load())));
    if (int64_t at = pingWrittenAt_.exchange(0)) {
      session_.pingWritten(Clock::time_point(Clock::duration(at)));
    }
    tick = session_.onTick(now);
  }
  switch (tick) {
    case Session::Tick::kSendPing:
      queuePingInLoop();
      break;
    case Session::Tick::kLost:
      pingLost_ = true;
      reportLoss(Session::pingTimeoutError());
      return;
    case Session::Tick::kNothing:
      break;
  }
  owner_.tick(now);
  loop_->addTimerInLoop(session_.nextTick(), [this] { onTickInLoop(); });
}

void Connection::queuePingInLoop() {
  {
    std::lock_guard lock(sendMu_);
    if (sendClosed_) return;
    // Written right after the packet in progress, ahead of every queued one: a ping never
    // waits behind a queue, and never cuts into a packet.
    pingPending_ = true;
  }
  flushInLoop();
  updateEventsInLoop();
}

void Connection::flushInLoop() {
  {
    std::lock_guard lock(sendMu_);
    // A caller holding the turn writes on, and hands back to the loop if the socket fills.
    if (writeTurnTaken_ || (!current_ && !pingPending_ && sendQueue_.empty())) {
      wantWrite_ = false;
      return;
    }
    writeTurnTaken_ = true;
  }
  wantWrite_ = writeQueued() == Flush::kBlocked;
}

void Connection::finishInLoop() {
  // Reading ends here whoever holds the read turn; delivery, if it holds it, sees the stop.
  {
    std::lock_guard lock(deliveryMu_);
    readingDone_ = true;
  }
  deliveryCv_.notify_all();
  std::vector<Queued> left;
  {
    std::lock_guard lock(sendMu_);
    sendClosed_ = true;
    // A caller still holding the turn settles what is left when it gives the turn up.
    if (!writeTurnTaken_) left = takeLeftoversLocked();
  }
  sendCv_.notify_all();
  settleLeftovers(left);
  // Notified under the lock: once join() sees the end it may destroy the connection, which must
  // not find this thread still inside the condition variable.
  std::lock_guard lock(runMu_);
  loopEnded_ = true;
  runCv_.notify_all();
}

// ---- Writing ----

Connection::SendResult Connection::send(Outgoing packet, Clock::time_point deadline) {
  std::unique_lock lock(sendMu_);
  if (!sendCv_.wait_until(lock, deadline,
                          [&] { return sendClosed_ || sendQueue_.size() < kSendBacklog; })) {
    return SendResult::kTimedOut;
  }
  if (sendClosed_) return SendResult::kClosed;
  const bool mine = !writeTurnTaken_ && !current_ && !pingPending_ && sendQueue_.empty();
  sendQueue_.push_back({std::move(packet)});
  // Behind others: the turn's holder, or the loop, writes it.
  if (!mine) return SendResult::kQueued;
  writeTurnTaken_ = true;
  lock.unlock();
  if (writeQueued() == Flush::kBlocked) {
    // The socket is full: the loop waits for room and writes the rest.
    loop_->post([this] {
      flushInLoop();
      updateEventsInLoop();
    });
  }
  return SendResult::kQueued;
}

Connection::Flush Connection::writeQueued() {
  std::vector<Queued> done;
  std::vector<Queued> left;
  std::optional<Error> failure;
  Flush result = Flush::kDrained;
  std::unique_lock lock(sendMu_);
  for (;;) {
    if (sendClosed_) {
      left = takeLeftoversLocked();
      result = Flush::kClosed;
      break;
    }
    if (!current_) {
      if (pingPending_) {
        pingPending_ = false;
        current_ = Queued{Outgoing{PacketType::kPingreq, pingreq_, {}, {}}};
      } else if (!sendQueue_.empty()) {
        const bool wasFull = sendQueue_.size() >= kSendBacklog;
        current_ = std::move(sendQueue_.front());
        sendQueue_.pop_front();
        if (wasFull) sendCv_.notify_all();
      } else {
        break;
      }
    }
    lock.unlock();
    Queued& q = *current_;  // the turn's, so no lock is needed to write it
    Transport::Progress p = link_->writeNow(std::string_view(q.packet.bytes).substr(q.offset));
    q.offset += p.bytes;
    lock.lock();
    if (p.error) {
      Queued failed = std::move(q);
      current_.reset();
      // A failed PINGREQ is not a loss by itself: the missing PINGRESP is, at the ping
      // timeout. Whatever follows it finds out about the socket for itself.
      if (failed.packet.type == PacketType::kPingreq) {
        pingWrittenAt_.store(nowTicks());
        continue;
      }
      failure = p.error;
      sendClosed_ = true;
      done.push_back(std::move(failed));
      left = takeLeftoversLocked();
      result = Flush::kClosed;
      break;
    }
    if (q.offset < q.packet.bytes.size()) {
      result = Flush::kBlocked;
      break;
    }
    done.push_back(std::move(q));
    current_.reset();
    lastWritten_.store(nowTicks());
    if (done.back().packet.type == PacketType::kPingreq) pingWrittenAt_.store(nowTicks());
    if (done.back().packet.type == PacketType::kDisconnect) {
      // The last packet of a connection we end ourselves.
      sendClosed_ = true;
      left = takeLeftoversLocked();
      result = Flush::kClosed;
      break;
    }
  }
  writeTurnTaken_ = false;
  lock.unlock();
  if (result == Flush::kClosed) sendCv_.notify_all();

  if (!failure && !done.empty() && done.back().packet.type == PacketType::kDisconnect) {
    closeByUs();
  }
  for (Queued& q : done) {
    const bool thisFailed = failure && &q == &done.back();
    if (q.packet.written) q.packet.written->complete(thisFailed ? failure : std::nullopt);
    if (q.packet.failed && thisFailed) q.packet.failed->complete(failure);
  }
  settleLeftovers(left);
  if (failure) reportLoss(*failure);
  return result;
}

std::vector<Connection::Queued> Connection::takeLeftoversLocked() {
  std::vector<Queued> left;
  if (current_) left.push_back(std::move(*current_));
  current_.reset();
  pingPending_ = false;
  for (auto& q : sendQueue_) left.push_back(std::move(q));
  sendQueue_.clear();
  return left;
}

void Connection::settleLeftovers(std::vector<Queued>& left) {
  for (Queued& q : left) {
    if (q.packet.written) q.packet.written->complete(closedBeforeSent());
    // A request that never went out is settled by the owner's loss handling, with its text.
  }
  left.clear();
}

// ---- Delivery ----

void Connection::runDelivery() {
  deliverUntilReadingEnds();
  // Notified under the lock: once join() sees the end it may destroy the connection, which must
  // not find this thread still inside the condition variable.
  std::lock_guard lock(runMu_);
  deliveryRunning_ = false;
  runCv_.notify_all();
}

void Connection::deliverUntilReadingEnds() {
  std::vector<PublishPacket> batch;
  // The last wait ended within a spin's length: messages come in a stream, and the loop has the
  // next one within a moment, worth a short look before sleeping. A message on its own (the
  // echo of a normal run) is slept for, which spares its run the look's CPU.
  bool stream = false;
  for (;;) {
    bool turn = false;
    {
      std::unique_lock lock(deliveryMu_);
      const auto ends = [&] { return readingDone_ || stopping_.load(); };
      if (deliveryQueue_.empty() && !ends() && !turnWithDelivery_) {
        const Clock::time_point from = Clock::now();
        bool found = false;
        if (stream) {
          lock.unlock();
          found = spinUntil([&] { return queuedSeen_.load(std::memory_order_relaxed) > 0; });
          lock.lock();
        }
        // No deadline: reading always ends (a failure, an end of stream, or stop()), and its
        // end wakes this wait, as stop() does; the read turn comes only while reading goes on.
        deliveryCv_.wait(
            lock, [&] { return !deliveryQueue_.empty() || ends() || turnWithDelivery_; });
        stream = found || Clock::now() - from < kSpin;
      }
      if (!deliveryQueue_.empty()) {
        batch.swap(deliveryQueue_);
        queuedSeen_.store(0, std::memory_order_relaxed);
      } else if (turnWithDelivery_ && !stopping_.load()) {
        turn = true;
      } else {
        return;
      }
    }
    if (turn) {
      readWhileTurnIsOurs();
      continue;
    }
    for (PublishPacket& message : batch) handle(message);
    {
      std::lock_guard lock(deliveryMu_);
      heldBack_ -= batch.size();
    }
    batch.clear();
  }
}

void Connection::handle(const PublishPacket& message) {
  owner_.deliver(message);
  // Acknowledged only once the handler has returned, so a PUBACK means "handled". The wait for
  // room ends at the latest when the connection stops.
  if (auto ack = Session::acknowledge(store_, message)) {
    send(unattended(*ack), Clock::time_point::max());
  }
}

void Connection::readWhileTurnIsOurs() {
  // Whatever the loop held back has been handled: the next packets are read, decoded and
  // handled here, one at a time, so a blocked handler stops everything behind it.
  Packet packet;
  while (reading_ && !stopping_.load()) {
    std::optional<Error> err;
    Decoder::Status status = decoder_.next(packet, err);
    if (status == Decoder::Status::kPacket) {
      if (applyRules(packet, false)) handle(std::get<PublishPacket>(packet));
      continue;
    }
    if (status == Decoder::Status::kError) {
      endReading(err);
      break;
    }
    // The socket has nothing more for now: waiting for it is the loop's job.
    if (readSome() == Intake::kNone) break;
  }
  {
    std::lock_guard lock(deliveryMu_);
    turnWithDelivery_ = false;
  }
  loop_->post([this] {
    readTurnAway_ = false;
    decodeInLoop();
    updateEventsInLoop();
  });
}

}  // namespace mqtt
