#include "store.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <variant>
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
  EXPECT_EQ(store.all(Direction::kIncoming), (std::vector<Packet>{publish(2, "")}));

  // Removing one direction's id leaves the same id in the other.
  store.remove(Direction::kOutgoing, 2);
  store.remove(Direction::kOutgoing, 77);  // unknown id: no effect
  EXPECT_EQ(store.all(Direction::kOutgoing), (std::vector<Packet>{pubrel(9), publish(5, "c")}));
  EXPECT_EQ(store.all(Direction::kIncoming), (std::vector<Packet>{publish(2, "")}));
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

// A received message is kept as its record: its payload, lent from the buffer it was read into,
// would keep that whole buffer alive for as long as the broker withholds its PUBREL.
TEST(Store, KeepsAReceivedMessageWithoutItsPayload) {
  Store store;
  store.open();
  auto buffer = std::make_shared_for_overwrite<char[]>(64 * 1024);
  PublishPacket in = std::get<PublishPacket>(publish(4, ""));
  in.qos = 2;
  in.payload = SharedBytes(buffer, buffer.get() + 100, 10);
  ASSERT_TRUE(store.put(Direction::kIncoming, 4, in));
  in.payload = SharedBytes();
  EXPECT_EQ(buffer.use_count(), 1) << "the stored record still holds the read buffer";
  auto kept = store.all(Direction::kIncoming);
  ASSERT_EQ(kept.size(), 1u);
  const auto& record = std::get<PublishPacket>(kept[0]);
  EXPECT_EQ(record.packetId, 4);
  EXPECT_EQ(record.qos, 2);
  EXPECT_EQ(record.topic, "test/topic");
  EXPECT_TRUE(record.payload.empty());
}

// Received records are bounded by their weight, so a broker that never releases its QoS 2
// messages meets a refusal; what goes out is the caller's and is not bounded.
TEST(Store, BoundsWhatIsReceivedByWeight) {
  Store store;
  store.open();
  PublishPacket in = std::get<PublishPacket>(publish(1, "payloads weigh nothing here"));
  in.qos = 2;
  in.topic = std::string(1000, 't');
  const size_t weight = Store::kEntryWeight + in.topic.size();
  const size_t fit = Store::kMaxIncomingBytes / weight;
  ASSERT_LT(fit, 65535u) << "the bound must be reached before the identifiers run out";
  for (size_t i = 1; i <= fit; ++i) {
    in.packetId = static_cast<uint16_t>(i);
    ASSERT_TRUE(store.put(Direction::kIncoming, in.packetId, in)) << "entry " << i;
  }
  // Replacing an entry weighs it anew, not twice.
  in.packetId = 1;
  EXPECT_TRUE(store.put(Direction::kIncoming, 1, in));
  // One more is refused, and stores nothing.
  in.packetId = static_cast<uint16_t>(fit + 1);
  EXPECT_FALSE(store.put(Direction::kIncoming, in.packetId, in));
  EXPECT_EQ(held(store), fit);
  // A released one makes room again.
  store.remove(Direction::kIncoming, 2);
  EXPECT_TRUE(store.put(Direction::kIncoming, in.packetId, in));
  // A reset and a close both start the count afresh.
  store.reset();
  for (size_t i = 1; i <= fit; ++i) {
    in.packetId = static_cast<uint16_t>(i);
    ASSERT_TRUE(store.put(Direction::kIncoming, in.packetId, in)) << "after reset, entry " << i;
  }
  store.close();
  store.open();
  EXPECT_TRUE(store.put(Direction::kIncoming, 1, in));
  // Outgoing entries are not weighed against the bound.
  for (uint16_t i = 1; i <= 3000; ++i) {
    ASSERT_TRUE(store.put(Direction::kOutgoing, i, publish(i, std::string(1000, 'p'))));
  }
}

TEST(Store, ReplacesOnlyWhatIsThere) {
  Store store;
  store.open();
  EXPECT_FALSE(store.replace(Direction::kOutgoing, 7, pubrel(7)));
  EXPECT_EQ(held(store), 0u);
  store.put(Direction::kOutgoing, 7, publish(7, "x"));
  EXPECT_TRUE(store.replace(Direction::kOutgoing, 7, pubrel(7)));
  EXPECT_EQ(store.all(Direction::kOutgoing), (std::vector<Packet>{pubrel(7)}));
}

}  // namespace
}  // namespace mqtt
