// The in-memory store: two maps by packet id, each entry stamped with a running number so that
// all() can give packets back in the order they were first stored, as a resend must.
#include "store.h"

#include <algorithm>

namespace mqtt {

void Store::open() {
  MutexLock lock(mu_);
  open_ = true;
}

void Store::close() {
  MutexLock lock(mu_);
  open_ = false;
  outgoing_.clear();
  incoming_.clear();
}

void Store::reset() {
  MutexLock lock(mu_);
  outgoing_.clear();
  incoming_.clear();
}

void Store::put(Direction direction, uint16_t packetId, const Packet& packet) {
  MutexLock lock(mu_);
  if (!open_) return;
  auto& entries = direction == Direction::kOutgoing ? outgoing_ : incoming_;
  auto it = entries.find(packetId);
  if (it != entries.end()) {
    // A replacement (PUBLISH giving way to PUBREL) keeps its place in the resend order.
    it->second.packet = packet;
    return;
  }
  entries.emplace(packetId, Entry{nextOrder_++, packet});
}

void Store::remove(Direction direction, uint16_t packetId) {
  MutexLock lock(mu_);
  auto& entries = direction == Direction::kOutgoing ? outgoing_ : incoming_;
  entries.erase(packetId);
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
