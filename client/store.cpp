// The in-memory store: two maps by packet id, each entry stamped with a running number so that
// all() can give packets back in the order they were first stored, as a resend must; received
// entries weighed, so that their sum stays within its bound.
#include "store.h"

#include <algorithm>
#include <variant>

namespace mqtt {
namespace {

// What a received packet is kept as, and what it weighs.
Packet recordOf(const Packet& packet, size_t& weight) {
  weight = Store::kEntryWeight;
  if (const auto* publish = std::get_if<PublishPacket>(&packet)) {
    PublishPacket record = *publish;
    record.payload = SharedBytes();
    weight += record.topic.size();
    return record;
  }
  return packet;
}

}  // namespace

void Store::open() {
  MutexLock lock(mu_);
  open_ = true;
}

void Store::close() {
  MutexLock lock(mu_);
  open_ = false;
  outgoing_.clear();
  incoming_.clear();
  incomingWeight_ = 0;
}

void Store::reset() {
  MutexLock lock(mu_);
  outgoing_.clear();
  incoming_.clear();
  incomingWeight_ = 0;
}

Store::Entries& Store::entriesLocked(Direction direction) {
  return direction == Direction::kOutgoing ? outgoing_ : incoming_;
}

bool Store::put(Direction direction, uint16_t packetId, const Packet& packet) {
  MutexLock lock(mu_);
  return putLocked(direction, packetId, packet, false);
}

bool Store::replace(Direction direction, uint16_t packetId, const Packet& packet) {
  MutexLock lock(mu_);
  return putLocked(direction, packetId, packet, true);
}

bool Store::putLocked(Direction direction, uint16_t packetId, const Packet& packet,
                      bool onlyReplace) {
  if (!open_) return !onlyReplace;
  Entries& entries = entriesLocked(direction);
  auto it = entries.find(packetId);
  if (onlyReplace && it == entries.end()) return false;
  size_t weight = 0;
  Packet kept = direction == Direction::kIncoming ? recordOf(packet, weight) : packet;
  if (direction == Direction::kIncoming) {
    const size_t replaced = it != entries.end() ? it->second.weight : 0;
    if (incomingWeight_ - replaced + weight > kMaxIncomingBytes) return false;
    incomingWeight_ = incomingWeight_ - replaced + weight;
  }
  if (it != entries.end()) {
    // A replacement (PUBLISH giving way to PUBREL) keeps its place in the resend order.
    it->second.packet = std::move(kept);
    it->second.weight = weight;
    return true;
  }
  entries.emplace(packetId, Entry{nextOrder_++, std::move(kept), weight});
  return true;
}

void Store::remove(Direction direction, uint16_t packetId) {
  MutexLock lock(mu_);
  Entries& entries = entriesLocked(direction);
  auto it = entries.find(packetId);
  if (it == entries.end()) return;
  if (direction == Direction::kIncoming) incomingWeight_ -= it->second.weight;
  entries.erase(it);
}

std::vector<Packet> Store::all(Direction direction) const {
  MutexLock lock(mu_);
  const auto& entries = direction == Direction::kOutgoing ? outgoing_ : incoming_;
  std::vector<const Entry*> sorted;
  sorted.reserve(entries.size());
  for (const auto& [id, entry] : entries) sorted.push_back(&entry);
  std::sort(sorted.begin(), sorted.end(),
            [](const Entry* a, const Entry* b) { return a->order < b->order; });
  std::vector<Packet> out;
  out.reserve(sorted.size());
  for (const Entry* entry : sorted) out.push_back(entry->packet);
  return out;
}

}  // namespace mqtt
