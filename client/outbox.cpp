// The write turn: a caller writes at once when nothing is ahead of it, else the turn's holder
// writes for it; the socket's leftovers wait for the loop.
#include "outbox.h"

#include <utility>

#include "client_errors.h"

namespace mqtt {
namespace {

// Packets that callers may queue before they are held back (the loop's own go in regardless).
constexpr size_t kSendBacklog = 64;

}  // namespace

Outbox::Outbox(Transport& transport, Clock::time_point setUp)
    : transport_(transport), pingreq_(encode(EmptyPacket{PacketType::kPingreq})) {
  MutexLock lock(mu_);
  written_.packet = setUp;
}

Outbox::Handed Outbox::hand(Outgoing packet, Clock::time_point deadline) {
  MutexLock lock(mu_);
  if (!room_.waitUntil(lock, deadline,
                       [&]() REQUIRES(mu_) { return closed_ || queue_.size() < kSendBacklog; })) {
    return {SendResult::kTimedOut, false};
  }
  if (closed_) return {SendResult::kClosed, false};
  const bool mine = !turnTaken_ && nothingWaitsLocked();
  queue_.push_back({std::move(packet)});
  // Behind others: the turn's holder, or the loop, writes it.
  if (mine) turnTaken_ = true;
  return {SendResult::kQueued, mine};
}

bool Outbox::push(Outgoing packet) {
  MutexLock lock(mu_);
  if (closed_) return true;
  queue_.push_back({std::move(packet), 0, true});
  return ++owed_ < kMaxOwed;
}

bool Outbox::roomToAnswer() {
  MutexLock lock(mu_);
  return owed_ < kMaxOwed;
}

bool Outbox::pushPing() {
  MutexLock lock(mu_);
  if (closed_) return false;
  pingPending_ = true;
  return true;
}

bool Outbox::takeTurn() {
  MutexLock lock(mu_);
  // A caller holding the turn writes on, and hands back to the loop if the socket fills.
  if (turnTaken_ || nothingWaitsLocked()) return false;
  turnTaken_ = true;
  return true;
}

bool Outbox::nothingWaitsLocked() const { return !current_ && !pingPending_ && queue_.empty(); }

Outbox::Turn Outbox::write() {
  Turn turn;
  MutexLock lock(mu_);
  for (;;) {
    if (closed_) {
      turn.left = takeLeftoversLocked();
      turn.state = Flush::kClosed;
      break;
    }
    if (!current_) {
      if (pingPending_) {
        pingPending_ = false;
        current_ = Queued{Outgoing{PacketType::kPingreq, pingreq_, {}, {}}};
      } else if (!queue_.empty()) {
        const bool wasFull = queue_.size() >= kSendBacklog;
        current_ = std::move(queue_.front());
        queue_.pop_front();
        if (wasFull) room_.notifyAll();
      } else {
        break;
      }
    }
    // The turn's: nobody else touches the packet in progress while the turn is taken, so it is
    // written without the lock.
    Queued& q = *current_;
    lock.unlock();
    Transport::Progress p = transport_.writeNow(std::string_view(q.packet.bytes).substr(q.offset));
    q.offset += p.bytes;
    const Clock::time_point now =
        p.error || q.offset == q.packet.bytes.size() ? Clock::now() : Clock::time_point{};
    lock.lock();
    if (p.error) {
      Queued failed = std::move(*current_);
      current_.reset();
      // A failed PINGREQ is not a loss by itself: the missing PINGRESP is, at the ping
      // timeout. Whatever follows it finds out about the socket for itself.
      if (failed.packet.type == PacketType::kPingreq) {
        written_.ping = now;
        continue;
      }
      turn.failure = p.error;
      closed_ = true;
      turn.done.push_back(std::move(failed));
      turn.left = takeLeftoversLocked();
      turn.state = Flush::kClosed;
      break;
    }
    if (q.offset < q.packet.bytes.size()) {
      turn.state = Flush::kBlocked;
      // A transport that stops short without saying why waits for room, as a socket does.
      turn.wait = p.wait == Transport::Wait::kNone ? Transport::Wait::kWritable : p.wait;
      break;
    }
    if (current_->owed) {
      turn.answersRoom = turn.answersRoom || owed_ == kMaxOwed;
      --owed_;
    }
    turn.done.push_back(std::move(*current_));
    current_.reset();
    written_.packet = now;
    const PacketType type = turn.done.back().packet.type;
    if (type == PacketType::kPingreq) written_.ping = now;
    if (type == PacketType::kDisconnect) {
      // The last packet of a connection we end ourselves.
      closed_ = true;
      turn.saidGoodbye = true;
      turn.left = takeLeftoversLocked();
      turn.state = Flush::kClosed;
      break;
    }
  }
  turnTaken_ = false;
  lock.unlock();
  if (turn.state == Flush::kClosed) room_.notifyAll();
  return turn;
}

void Outbox::Turn::settle() {
  for (Queued& q : done) {
    const bool thisFailed = failure && &q == &done.back();
    if (q.packet.written) q.packet.written->complete(thisFailed ? failure : std::nullopt);
    if (q.packet.failed && thisFailed) q.packet.failed->complete(failure);
  }
  for (Queued& q : left) {
    if (q.packet.written) q.packet.written->complete(errors::closedBeforeSent());
    // A request that never went out is settled by the owner's loss handling, with its text.
  }
  done.clear();
  left.clear();
}

void Outbox::close() {
  Turn turn;
  {
    MutexLock lock(mu_);
    closed_ = true;
    // A turn's holder settles what is left when it gives the turn up.
    if (!turnTaken_) turn.left = takeLeftoversLocked();
  }
  room_.notifyAll();
  turn.settle();
}

WriteTimes Outbox::writeTimes() {
  MutexLock lock(mu_);
  return written_;
}

std::vector<Outbox::Queued> Outbox::takeLeftoversLocked() {
  std::vector<Queued> left;
  if (current_) left.push_back(std::move(*current_));
  current_.reset();
  pingPending_ = false;
  for (auto& q : queue_) left.push_back(std::move(q));
  queue_.clear();
  owed_ = 0;
  return left;
}

}  // namespace mqtt
