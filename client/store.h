// Internal to the client library.
// The in-memory store of packets whose acknowledgement exchange is still open, outgoing and
// incoming apart, by packet identifier. Held in memory only; gone with the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "codec.h"
#include "mutex.h"

namespace mqtt {

enum class Direction { kOutgoing, kIncoming };

// Lifecycle: open() when a connect operation starts, reset() once it has succeeded with
// Clean Session, close() when it fails and when the client disconnects. While closed, put()
// is ignored and all() is empty.
//
// What the broker sends is held by its own bytes and bounded: a received message is kept as its
// record (topic, flags, identifier) without its payload, which nothing reads again once the
// handler has had it and which, lent from a read buffer, would keep that whole buffer alive;
// and the received records together weigh at most kMaxIncomingBytes, so a broker that never
// releases its QoS 2 messages cannot make the store grow past it. What goes out is the
// caller's own and is not bounded here.
// Thread rule: any thread.
class Store {
 public:
  // The weight the received records may reach: each weighs its topic and kEntryWeight.
  static constexpr size_t kMaxIncomingBytes = 2 * 1024 * 1024;
  static constexpr size_t kEntryWeight = 128;  // about what a map entry costs beside its topic

  void open();
  void close();
  void reset();  // wipes every entry, stays open

  // Keeps (or replaces) the packet under its direction and identifier. False, storing nothing,
  // when a received packet would take the received records past kMaxIncomingBytes.
  bool put(Direction direction, uint16_t packetId, const Packet& packet);
  // The same for an entry already there only; false, storing nothing, when there is none.
  bool replace(Direction direction, uint16_t packetId, const Packet& packet);
  void remove(Direction direction, uint16_t packetId);
  // Every stored packet of a direction, in the order they were first put.
  std::vector<Packet> all(Direction direction) const;

 private:
  struct Entry {
    uint64_t order;
    Packet packet;
    size_t weight = 0;  // counted in incomingWeight_ for a received entry
  };
  using Entries = std::map<uint16_t, Entry>;

  Entries& entriesLocked(Direction direction) REQUIRES(mu_);
  bool putLocked(Direction direction, uint16_t packetId, const Packet& packet, bool onlyReplace)
      REQUIRES(mu_);

  mutable Mutex mu_;
  // guarded by mu_
  bool open_ GUARDED_BY(mu_) = false;
  uint64_t nextOrder_ GUARDED_BY(mu_) = 0;
  Entries outgoing_ GUARDED_BY(mu_);
  Entries incoming_ GUARDED_BY(mu_);
  size_t incomingWeight_ GUARDED_BY(mu_) = 0;
};

}  // namespace mqtt
