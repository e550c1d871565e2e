// A live connection on one event loop plus the delivery task. The loop reads only while
// delivery has room, so a handler that blocks soon stops everything the broker sends from being
// processed, ping responses included, while the keep-alive timer still runs; writes go out on
// the caller's thread when nothing is queued ahead of them, and the loop finishes what the
// socket would not take.
#include "connection.h"

#include <poll.h>
#include <time.h>

#include <utility>

#include "client_errors.h"

namespace mqtt {
namespace {

constexpr size_t kReadChunk = 64 * 1024;
// A read goes on in the buffer in hand while it has this much room: a normal run's few small
// packets then all land in the handshake's buffer, and only a stream of them brings chunks.
constexpr size_t kReadAtLeast = 2 * 1024;
// Reads per readiness report, so that a flood cannot keep timers and posts waiting.
constexpr int kReadsPerTurn = 16;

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

}  // namespace

Connection::Connection(ConnectionOwner& owner, Store& store, std::unique_ptr<Transport> transport,
                       Decoder decoder, ConnectionTiming timing)
    : owner_(owner),
      store_(store),
      transport_(std::move(transport)),
      outbox_(*transport_, Clock::now()),
      rules_(timing, Clock::now(), store),
      decoder_(std::move(decoder)) {
  auto created = EventLoop::create();
  if (created.ok()) {
    loop_ = std::move(*created);
  } else {
    loopError_ = errors::cannotStartLoop(created.error());
  }
}

Connection::~Connection() {
  stop();
  join();
}

std::optional<Error> Connection::start() {
  if (loopError_) return loopError_;
  MutexLock lock(mu_);
  // Checked under mu_, which stop() takes after setting the flag: either the loop is to run
  // and stop() finds it so, or stop() has settled everything and nothing runs.
  if (stopping_.load()) return errors::stoppedBeforeStart();
  loopStarted_ = true;
  tasksLeft_.store(1);
  return std::nullopt;
}

void Connection::stop() {
  if (stopping_.exchange(true)) return;
  closeByUs();
  bool started = false;
  {
    MutexLock lock(mu_);
    started = loopStarted_;
  }
  // What waits to be written is settled here, or by the write turn's holder as its turn ends.
  outbox_.close();
  if (started) {
    loop_->quit();
    // Delivery ends as soon as it has handled what it holds, beside the loop's end. Woken
    // last, so that its end does not meet this thread in mu_.
    inbox_.end();
    return;
  }
  // No loop will run, nor delivery, which only the loop starts: settle here what the loop's
  // end would have settled.
  inbox_.end();
  ended_.complete();
}

void Connection::join() {
  // No deadline: the loop ends at stop(), which every caller of join() has made, and delivery
  // once the loop has ended reading and it has handled what it held.
  ended_.wait();
}

bool Connection::handlersDone() { return inbox_.settled(); }

void Connection::taskEnded() {
  if (tasksLeft_.fetch_sub(1) != 1) return;
  // A copy: once the token completes, join() may return and the connection go.
  Token ended = ended_;
  ended.complete();
}

void Connection::closeByUs() {
  {
    // Set first: the failures the close causes must already find it.
    MutexLock lock(mu_);
    closedByUs_ = true;
  }
  transport_->close();
}

void Connection::reportLoss(const Error& reason) {
  {
    // Our own close is no loss, and the first report is the only one the owner needs.
    MutexLock lock(mu_);
    if (closedByUs_ || lossReported_) return;
    lossReported_ = true;
  }
  owner_.connectionLost(*this, reason);
}

// ---- The loop ----

void Connection::runLoop() {
  loop_->post([this] { beginInLoop(); });
  loop_->run();
  finishInLoop();
}

void Connection::beginInLoop() {
  loop_->assertInLoop();
  loop_->watchInLoop(transport_->descriptor(), POLLIN,
                     [this](short revents) { onReadyInLoop(revents); });
  loop_->addTimerInLoop(rules_.nextTick(), [this] { onTickInLoop(); });
  // The broker may have sent packets right behind the CONNACK, in the bytes the handshake read.
  decodeInLoop();
  updateEventsInLoop();
}

void Connection::onReadyInLoop(short revents) {
  loop_->assertInLoop();
  const short failed = POLLERR | POLLHUP;
  if (wantWrite_ && (revents & (POLLOUT | failed))) flushInLoop();
  if (!readTurnAway_ && reading_ && (revents & (POLLIN | failed))) readInLoop();
  updateEventsInLoop();
}

void Connection::updateEventsInLoop() {
  loop_->assertInLoop();
  short events = 0;
  if (!readTurnAway_ && reading_) events |= POLLIN;
  if (wantWrite_) events |= POLLOUT;
  loop_->setEventsInLoop(events);
}

void Connection::readInLoop() {
  loop_->assertInLoop();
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
  const std::span<char> room = decoder_.prepareUpTo(kReadChunk, kReadAtLeast);
  Transport::Progress got = transport_->readNow(room.data(), room.size());
  decoder_.commit(got.bytes);
  if (got.error) {
    // After our own close the failure is no loss; reportLoss() knows.
    endReading(got.error);
    return Intake::kEnded;
  }
  if (got.wouldBlock) return Intake::kNone;
  if (got.bytes == 0) {
    endReading(decoder_.endOfStream());
    return Intake::kEnded;
  }
  return got.bytes < room.size() ? Intake::kSome : Intake::kChunk;
}

bool Connection::applyRules(const Packet& packet, bool onLoop) {
  const ConnectionRules::Reaction r = rules_.onPacket(packet, coarseNow());
  if (r.reply || r.settle) actOn(r, packet, onLoop);
  return r.deliver;
}

void Connection::actOn(const ConnectionRules::Reaction& r, const Packet& packet, bool onLoop) {
  if (r.reply) {
    if (onLoop) {
      // The loop's own answers go in whatever the callers' backlog; decodeInLoop writes them.
      outbox_.push(unattended(*r.reply));
    } else {
      send(unattended(*r.reply), Clock::time_point::max());
    }
  }
  if (r.settle) owner_.handleAck(*this, packet);
}

void Connection::decodeInLoop() {
  loop_->assertInLoop();
  // After an end of stream nothing whole is left to decode, and after a failure the decoder
  // only repeats it; while delivery holds the read turn the decoder is delivery's.
  if (!reading_ || readTurnAway_) return;
  std::optional<Error> failure;
  bool decodedAny = false;
  std::vector<PublishPacket> batch;
  Packet packet;
  for (;;) {
    const size_t room = inbox_.roomOrHandOver();
    if (room == 0) {
      readTurnAway_ = true;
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
    if (!batch.empty()) inbox_.push(batch);
    if (drained || failure) break;
  }
  flushInLoop();
  if (failure) endReading(failure);
}

void Connection::endReading(const std::optional<Error>& failure) {
  if (!reading_) return;
  reading_ = false;
  if (failure) reportLoss(*failure);
  inbox_.end();
}

void Connection::startDeliveryInLoop() {
  loop_->assertInLoop();
  deliveryStarted_ = true;
  // Counted before it starts, while the loop's own count keeps the sum above zero.
  tasksLeft_.fetch_add(1);
  if (owner_.startTask([this] { runDelivery(); })) return;
  tasksLeft_.fetch_sub(1);
  endReading(errors::cannotStartDeliveryTask());
}

void Connection::onTickInLoop() {
  loop_->assertInLoop();
  if (pingLost_) return;
  const Clock::time_point now = Clock::now();
  switch (rules_.onTick(now, outbox_.writeTimes())) {
    case ConnectionRules::Tick::kSendPing:
      if (outbox_.pushPing()) {
        flushInLoop();
        updateEventsInLoop();
      }
      break;
    case ConnectionRules::Tick::kLost:
      pingLost_ = true;
      reportLoss(errors::pingTimeout());
      return;
    case ConnectionRules::Tick::kNothing:
      break;
  }
  owner_.tick(now);
  loop_->addTimerInLoop(rules_.nextTick(), [this] { onTickInLoop(); });
}

void Connection::flushInLoop() {
  loop_->assertInLoop();
  // A caller holding the turn writes on, and hands back to the loop if the socket fills.
  wantWrite_ = outbox_.takeTurn() && writeWhileTurnIsOurs() == Outbox::Flush::kBlocked;
}

void Connection::finishInLoop() {
  loop_->assertInLoop();
  // Reading ends here whoever holds the read turn; delivery, if it holds it, sees the stop.
  inbox_.end();
  outbox_.close();
  taskEnded();
}

// ---- Writing ----

Connection::SendResult Connection::send(Outgoing packet, Clock::time_point deadline) {
  // On the loop the wait for room would wait for the loop itself.
  loop_->assertNotInLoop();
  const Outbox::Handed handed = outbox_.hand(std::move(packet), deadline);
  if (handed.writeNow && writeWhileTurnIsOurs() == Outbox::Flush::kBlocked) {
    // The socket is full: the loop waits for room and writes the rest.
    loop_->post([this] {
      flushInLoop();
      updateEventsInLoop();
    });
  }
  return handed.result;
}

Outbox::Flush Connection::writeWhileTurnIsOurs() {
  Outbox::Turn turn = outbox_.write();
  // Closed before the DISCONNECT's token completes, so that the broker's close that follows
  // finds our own close recorded and is no loss.
  if (turn.saidGoodbye) closeByUs();
  turn.settle();
  if (turn.failure) reportLoss(*turn.failure);
  return turn.state;
}

// ---- Delivery ----

void Connection::runDelivery() {
  std::vector<PublishPacket> batch;
  for (;;) {
    const Inbox::Next next = inbox_.next(batch);
    if (next == Inbox::Next::kEnd) break;
    if (next == Inbox::Next::kReadTurn) {
      readWhileTurnIsOurs();
      continue;
    }
    for (PublishPacket& message : batch) handle(message);
    inbox_.handled(batch.size());
    batch.clear();
  }
  taskEnded();
}

void Connection::handle(const PublishPacket& message) {
  owner_.deliver(message);
  // Acknowledged only once the handler has returned, so a PUBACK means "handled". The wait for
  // room ends at the latest when the connection stops.
  if (auto ack = ConnectionRules::acknowledge(store_, message)) {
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
  inbox_.returnTurn();
  loop_->post([this] { takeTurnBackInLoop(); });
}

void Connection::takeTurnBackInLoop() {
  loop_->assertInLoop();
  readTurnAway_ = false;
  decodeInLoop();
  updateEventsInLoop();
}

}  // namespace mqtt
