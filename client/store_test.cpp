#include "store.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mqtt {
namespace {

Packet publish(uint16_t id, std::string payload) {
  PublishPacket p;
  p.qos = 1;
  p.topic = "test/topic";
  p.packetId = id;
  p.payload = std::move(payload);
  return p;
}

Packet pubrel(uint16_t id) { return AckPacket{PacketType::kPubrel, id}; }

TEST(Store, GivesPacketsBackInFirstPutOrderPerDirection) {
  Store store;
  store.open();
  // Ids out of numeric order, so map order and put order differ.
  store.put(Direction::kOutgoing, 9, publish(9, "a"));
  store.put(Direction::kOutgoing, 2, publish(2, "b"));
  store.put(Direction::kIncoming, 2, publish(2, "in"));
  store.put(Direction::kOutgoing, 5, publish(5, "c"));
  // Replacing keeps the entry's place: a PUBREL stands where its PUBLISH stood.
  store.put(Direction::kOutgoing, 9, pubrel(9));

  EXPECT_EQ(store.all(Direction::kOutgoing),
            (std::vector<Packet>{pubrel(9), publish(2, "b"), publish(5, "c")}));
  EXPECT_EQ(store.all(Direction::kIncoming), (std::vector<Packet>{publish(2, "in")}));

  // Removing one direction's id leaves the same id in the other.
  store.remove(Direction::kOutgoing, 2);
  store.remove(Direction::kOutgoing, 77);  // unknown id: no effect
  EXPECT_EQ(store.all(Direction::kOutgoing), (std::vector<Packet>{pubrel(9), publish(5, "c")}));
  EXPECT_EQ(store.all(Direction::kIncoming), (std::vector<Packet>{publish(2, "in")}));
}

// Every entry of both directions.
size_t held(const Store& store) {
  return store.all(Direction::kOutgoing).size() + store.all(Direction::kIncoming).size();
}

TEST(Store, FollowsItsLifecycle) {
  Store store;
  // Not yet opened: puts are ignored.
  store.put(Direction::kOutgoing, 1, publish(1, "early"));
  EXPECT_EQ(held(store), 0u);

  store.open();
  store.put(Direction::kOutgoing, 1, publish(1, "x"));
  store.put(Direction::kIncoming, 1, publish(1, "y"));
  store.reset();  // wiped, but still open
  EXPECT_EQ(held(store), 0u);
  store.put(Direction::kOutgoing, 3, publish(3, "after reset"));
  EXPECT_EQ(store.all(Direction::kOutgoing), (std::vector<Packet>{publish(3, "after reset")}));

  store.close();
  EXPECT_TRUE(store.all(Direction::kOutgoing).empty());
  store.put(Direction::kOutgoing, 4, publish(4, "while closed"));
  EXPECT_EQ(held(store), 0u);

  store.open();  // reopening does not bring back what was there
  EXPECT_EQ(held(store), 0u);
}

}  // namespace
}  // namespace mqtt
