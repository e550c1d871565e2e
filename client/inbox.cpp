// The meeting point of the reader and delivery: a small queue, the count held back, the read
// turn's hand-over, and delivery's short look before it sleeps.
#include "inbox.h"

#include <chrono>
#include <utility>

#include "clock.h"

namespace mqtt {
namespace {

// How long delivery keeps looking for the next message before it sleeps: longer than the loop
// takes to read and decode the next one in a stream of messages, and shorter than a sleep and a
// wake-up.
constexpr auto kLook = std::chrono::microseconds(50);

void relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Spins until `done` or kLook has passed; true when `done`.
template <class Done>
bool spinUntil(Done done) {
  const auto until = Clock::now() + kLook;
  for (int i = 0;; ++i) {
    if (done()) return true;
    relax();
    if ((i & 63) == 63 && Clock::now() >= until) return done();
  }
}

}  // namespace

Inbox::Room Inbox::roomOrHandOver() {
  {
    MutexLock lock(mu_);
    if (heldBack_ < kMaxHeldBack && heldBackBytes_ < kMaxHeldBackBytes) {
      return {kMaxHeldBack - heldBack_, kMaxHeldBackBytes - heldBackBytes_};
    }
    // Rather than wait for room, hand delivery the read turn: it goes on from here once it has
    // handled what it holds. Nothing more is decoded meanwhile, so a PINGRESP behind a blocked
    // handler waits too.
    turnWithDelivery_ = true;
  }
  changed_.notifyOne();
  return {};
}

void Inbox::push(std::vector<PublishPacket>& batch, size_t weight) {
  bool wake = false;
  {
    MutexLock lock(mu_);
    // The loop may still be decoding what it read when the connection is stopped.
    if (ended_) {
      lock.unlock();
      batch.clear();
      return;
    }
    wake = queue_.empty();
    for (auto& p : batch) queue_.push_back(std::move(p));
    heldBack_ += batch.size();
    heldBackBytes_ += weight;
    queuedSeen_.store(queue_.size(), std::memory_order_relaxed);
  }
  batch.clear();
  if (wake) changed_.notifyOne();
}

void Inbox::end() {
  {
    MutexLock lock(mu_);
    ended_ = true;
  }
  changed_.notifyAll();
}

bool Inbox::settled() {
  MutexLock lock(mu_);
  return ended_ && queue_.empty() && heldBack_ == 0 && !turnWithDelivery_;
}

Inbox::Next Inbox::next(std::vector<PublishPacket>& batch) {
  MutexLock lock(mu_);
  const auto ready = [&]() REQUIRES(mu_) { return !queue_.empty() || ended_ || turnWithDelivery_; };
  if (!ready()) {
    // Messages in a stream follow each other within a moment, worth a short look before
    // sleeping; a message on its own (the echo of a normal run) is slept for, which spares its
    // run the look's CPU.
    const Clock::time_point from = Clock::now();
    bool found = false;
    if (stream_) {
      lock.unlock();
      found = spinUntil([&] { return queuedSeen_.load(std::memory_order_relaxed) > 0; });
      lock.lock();
    }
    // No deadline: the inbox always ends (a read failure, an end of stream, or the
    // connection's stop), and its end wakes this wait.
    changed_.wait(lock, ready);
    stream_ = found || Clock::now() - from < kLook;
  }
  if (!queue_.empty()) {
    batch.swap(queue_);
    queuedSeen_.store(0, std::memory_order_relaxed);
    return Next::kMessages;
  }
  return turnWithDelivery_ && !ended_ ? Next::kReadTurn : Next::kEnd;
}

void Inbox::handled(const std::vector<PublishPacket>& batch) {
  size_t weight = 0;
  for (const PublishPacket& message : batch) weight += weightOf(message);
  MutexLock lock(mu_);
  heldBack_ -= batch.size();
  heldBackBytes_ -= weight;
}

void Inbox::returnTurn() {
  MutexLock lock(mu_);
  turnWithDelivery_ = false;
}

}  // namespace mqtt
