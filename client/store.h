// Internal to the client library.
// The in-memory store of packets whose acknowledgement exchange is still open, outgoing and
// incoming apart, by packet identifier. Held in memory only; gone with the process.
#pragma once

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
// Thread rule: any thread.
class Store {
 public:
  void open();
  void close();
  void reset();  // wipes every entry, stays open

  // Keeps (or replaces) the packet under its direction and identifier.
  void put(Direction direction, uint16_t packetId, const Packet& packet);
  void remove(Direction direction, uint16_t packetId);
  // Every stored packet of a direction, in the order they were first put.
  std::vector<Packet> all(Direction direction) const;

 private:
  struct Entry {
    uint64_t order;
    Packet packet;
  };

  mutable Mutex mu_;
  // guarded by mu_
  bool open_ GUARDED_BY(mu_) = false;
  uint64_t nextOrder_ GUARDED_BY(mu_) = 0;
  std::map<uint16_t, Entry> outgoing_ GUARDED_BY(mu_);
  std::map<uint16_t, Entry> incoming_ GUARDED_BY(mu_);
};

}  // namespace mqtt
