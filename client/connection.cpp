// A live connection on one event loop plus the delivery task. The loop reads only while
// delivery has room, so a handler that blocks soon stops everything the broker sends from being
// processed, ping responses included, while the keep-alive timer still runs; writes go out on
// the caller's thread when nothing is queued ahead of them, and the loop finishes what the
// socket would not take.
#include "connection.h"

#include <poll.h>
#include <time.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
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
      readTurn_(*this, std::move(decoder)),
      recipient_(owner.recipient()),
      plainHandler_(recipient_.handler.target<PlainHandler>() != nullptr
                        ? *recipient_.handler.target<PlainHandler>()
                        : nullptr) {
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
  // The broker may have sent packets right behind the CONNACK, in the bytes the handshake read,
  // and the transport may hold more that no poll would announce.
  readInLoop();
  updateEventsInLoop();
}

void Connection::onReadyInLoop(short revents) {
  loop_->assertInLoop();
  const short failed = POLLERR | POLLHUP;
  if (wantWrite_ && (revents & (writeWaitsFor_ | failed))) flushInLoop();
  if (!readTurnAway_ && !answersOwed_ && readTurn_.reading(Holder::kLoop) &&
      (revents & (readTurn_.waitsFor(Holder::kLoop) | failed))) {
    readTurn_.woken(Holder::kLoop);
    readInLoop();
  }
  updateEventsInLoop();
}

void Connection::updateEventsInLoop() {
  loop_->assertInLoop();
  short events = 0;
  if (!readTurnAway_ && !answersOwed_ && readTurn_.reading(Holder::kLoop)) {
    events |= readTurn_.waitsFor(Holder::kLoop);
  }
  if (wantWrite_) events |= writeWaitsFor_;
  loop_->setEventsInLoop(events);
}

void Connection::readInLoop() {
  loop_->assertInLoop();
  std::vector<PublishPacket> batch;
  int readsLeft = kReadsPerTurn;
  while (!readTurnAway_ && !answersOwed_ && readTurn_.reading(Holder::kLoop)) {
    // Marked as delivery's before the inbox may hand it over, taken back when it did not.
    readTurn_.handTo(Holder::kLoop, Holder::kDelivery);
    const Inbox::Room room = inbox_.roomOrHandOver();
    if (room.messages == 0) {
      readTurnAway_ = true;
      break;
    }
    readTurn_.handTo(Holder::kDelivery, Holder::kLoop);
    const ReadTurn::Outcome got =
        readTurn_.run(Holder::kLoop, room, readsLeft,
                      [&batch](PublishPacket& message) { batch.push_back(std::move(message)); });
    readsLeft -= got.reads;
    // Delivery is started with the first message, off the way to every request, and finds it
    // waiting: one wake-up where starting it earlier would cost it a sleep and a second one.
    if (!batch.empty()) {
      inbox_.push(batch, got.weight);
      if (!deliveryStarted_) startDeliveryInLoop();
    }
    if (got.stop == ReadTurn::Stop::kGiven) continue;
    // Nothing more is read until the answers we owe are written: the writer that takes them
    // below their bound wakes us (resumeInLoop).
    if (got.stop == ReadTurn::Stop::kOwed) answersOwed_ = true;
    // A flood gives way to timers and posts; what the transport still holds may be announced by
    // no poll, so the loop comes back for it itself.
    if (got.stop == ReadTurn::Stop::kLimit) {
      loop_->post([this] {
        loop_->assertInLoop();
        if (!readTurnAway_ && readTurn_.reading(Holder::kLoop)) readInLoop();
        updateEventsInLoop();
      });
    }
    break;
  }
  flushInLoop();
}

// ---- The read turn ----

template <class Deliver>
Connection::ReadTurn::Outcome Connection::ReadTurn::run(Holder who, Inbox::Room give, int maxReads,
                                                        Deliver&& deliver) {
  check(who);
  Outcome out;
  size_t messages = 0;
  Packet packet;
  std::optional<Error> err;  // set only when decoding fails, which ends the loop
  while (reading_ && !c_.stopping_.load()) {
    if (messages == give.messages || out.weight >= give.bytes) {
      out.stop = Stop::kGiven;
      return out;
    }
    // Decoding more would only owe more; once the answers have gone below their bound it may.
    if (owed_) {
      if (!c_.outbox_.roomToAnswer()) {
        out.stop = Stop::kOwed;
        return out;
      }
      owed_ = false;
    }
    const Decoder::Status status = decoder_.next(packet, err);
    if (status == Decoder::Status::kPacket) {
      ++out.packets;
      if (apply(who, packet)) {
        ++messages;
        auto& message = std::get<PublishPacket>(packet);
        out.weight += Inbox::weightOf(message);
        deliver(message);
      }
      continue;
    }
    if (status == Decoder::Status::kError) {
      end(who, err);
      break;
    }
    // Nothing whole is left: read, unless the transport has said that nothing is there.
    if (messages > 0) {
      out.stop = Stop::kGiven;
      return out;
    }
    if (waiting_) {
      out.stop = Stop::kWait;
      return out;
    }
    if (out.reads == maxReads) {
      out.stop = Stop::kLimit;
      return out;
    }
    ++out.reads;
    const std::span<char> room = decoder_.prepareUpTo(kReadChunk, kReadAtLeast);
    Transport::Progress got = c_.transport_->readNow(room.data(), room.size());
    decoder_.commit(got.bytes);
    if (got.error) {
      // After our own close the failure is no loss; reportLoss() knows.
      end(who, got.error);
      break;
    }
    if (got.bytes == 0 && got.wait == Transport::Wait::kNone) {
      end(who, decoder_.endOfStream());
      break;
    }
    // The loop takes a read that says it took all there was at its word: the poll costs it
    // nothing and wakes it for more. Delivery reads on until a read finds nothing, since giving
    // the turn back costs a wake-up on each side and a read that finds nothing one call.
    if (got.wait != Transport::Wait::kNone && (got.bytes == 0 || who == Holder::kLoop)) {
      waiting_ = true;
      wait_ = got.wait;
    }
  }
  out.stop = Stop::kEnded;
  return out;
}

inline bool Connection::ReadTurn::apply(Holder who, const Packet& packet) {
  const ConnectionRules::Reaction r = c_.rules_.onPacket(packet, coarseNow());
  if (r.failure) {
    // The rules cannot go on with this broker (the store is full): reading ends here.
    end(who, r.failure);
    return false;
  }
  if ((r.reply || r.settle) && !c_.actOn(r, packet)) owed_ = true;
  return r.deliver;
}

void Connection::ReadTurn::woken(Holder who) {
  check(who);
  waiting_ = false;
}

void Connection::ReadTurn::end(Holder who, const std::optional<Error>& failure) {
  check(who);
  if (!reading_) return;
  reading_ = false;
  if (failure) c_.reportLoss(*failure);
  c_.inbox_.end();
}

bool Connection::ReadTurn::reading(Holder who) const {
  check(who);
  return reading_;
}

short Connection::ReadTurn::waitsFor(Holder who) const {
  check(who);
  return static_cast<short>(wait_);
}

void Connection::ReadTurn::handTo(Holder from, Holder to) {
  check(from);
  holder_.store(to, std::memory_order_release);
}

void Connection::ReadTurn::check(Holder who) const {
  // In every build, as the loop's own check: a relaxed-enough load and a compare.
  if (holder_.load(std::memory_order_acquire) != who) std::abort();
}

bool Connection::actOn(const ConnectionRules::Reaction& r, const Packet& packet) {
  bool room = true;
  if (r.reply) {
    // Whatever the callers' backlog: an answer is owed for a packet already read. The outbox
    // says when as many as may wait are queued; the read turn then stops decoding.
    room = outbox_.push(unattended(*r.reply));
    writeQueued();
  }
  if (r.settle) owner_.handleAck(*this, packet);
  return room;
}

void Connection::startDeliveryInLoop() {
  loop_->assertInLoop();
  deliveryStarted_ = true;
  // Counted before it starts, while the loop's own count keeps the sum above zero.
  tasksLeft_.fetch_add(1);
  if (owner_.startTask([this] { runDelivery(); })) return;
  tasksLeft_.fetch_sub(1);
  readTurn_.end(Holder::kLoop, errors::cannotStartDeliveryTask());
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
  const Transport::Wait wait = outbox_.takeTurn() ? writeWhileTurnIsOurs() : Transport::Wait::kNone;
  wantWrite_ = wait != Transport::Wait::kNone;
  if (wantWrite_) writeWaitsFor_ = static_cast<short>(wait);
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
  if (handed.writeNow) finishWrite(writeWhileTurnIsOurs());
  return handed.result;
}

void Connection::writeQueued() {
  if (outbox_.takeTurn()) finishWrite(writeWhileTurnIsOurs());
}

void Connection::finishWrite(Transport::Wait wait) {
  if (wait == Transport::Wait::kNone) return;
  // The socket took only part: the loop waits for it and writes the rest.
  loop_->post([this] {
    flushInLoop();
    updateEventsInLoop();
  });
}

Transport::Wait Connection::writeWhileTurnIsOurs() {
  Outbox::Turn turn = outbox_.write();
  // Closed before the DISCONNECT's token completes, so that the broker's close that follows
  // finds our own close recorded and is no loss.
  if (turn.saidGoodbye) closeByUs();
  turn.settle();
  if (turn.failure) reportLoss(*turn.failure);
  // Whoever wrote them, the answers owed are below their bound again: the loop reads on.
  if (turn.answersRoom) loop_->post([this] { resumeInLoop(); });
  return turn.state == Outbox::Flush::kBlocked ? turn.wait : Transport::Wait::kNone;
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
    inbox_.handled(batch);
    batch.clear();
  }
  taskEnded();
}

// Inline in delivery's two loops: a flood's handler, whose line is a system call, then returns
// straight into the loop, since a system call's return leaves the processor no record of the
// calls it would return through, and each costs a mispredicted return.
[[gnu::always_inline]] inline void Connection::handle(const PublishPacket& message) {
  if (recipient_.handler) {
    const Message m{message.topic, message.payload, message.qos, message.dup, message.retain,
                    message.packetId};
    if (plainHandler_ != nullptr) {
      plainHandler_(*recipient_.client, m);
    } else {
      recipient_.handler(*recipient_.client, m);
    }
  }
  if (message.qos != 0) acknowledgeHandled(message);
}

void Connection::acknowledgeHandled(const PublishPacket& message) {
  // Acknowledged only once the handler has returned, so a PUBACK means "handled". The wait for
  // room ends at the latest when the connection stops.
  if (auto ack = ConnectionRules::acknowledge(store_, message)) {
    send(unattended(*ack), Clock::time_point::max());
  }
}

void Connection::readWhileTurnIsOurs() {
  // Whatever the loop held back has been handled: the next packets are read, decoded and
  // handled here, one at a time, so a blocked handler stops everything behind it. The socket
  // may have filled meanwhile, so the first read is made whatever the loop last heard.
  readTurn_.woken(Holder::kDelivery);
  while (readTurn_
             .run(Holder::kDelivery, {SIZE_MAX, SIZE_MAX}, INT_MAX,
                  [this](PublishPacket& message) { handle(message); })
             .stop == ReadTurn::Stop::kGiven) {
  }
  // Waiting for the socket, or for it to take the answers we owe, is the loop's job.
  readTurn_.handTo(Holder::kDelivery, Holder::kLoop);
  inbox_.returnTurn();
  loop_->post([this] { takeTurnBackInLoop(); });
}

void Connection::takeTurnBackInLoop() {
  loop_->assertInLoop();
  readTurnAway_ = false;
  readInLoop();
  updateEventsInLoop();
}

void Connection::resumeInLoop() {
  loop_->assertInLoop();
  if (!answersOwed_ || !outbox_.roomToAnswer()) return;
  answersOwed_ = false;
  readInLoop();
  updateEventsInLoop();
}

}  // namespace mqtt
