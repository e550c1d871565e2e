// The rules of a live connection as tables: clock readings and packets in, actions out, through
// the same two calls the connection makes (onPacket for every packet, onTick with the writers'
// times). The keep-alive rows use the real timings (Keep Alive 30 s, a check every 5 s, ping
// timeout 10 s); no test here waits for anything.
#include "connection_rules.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace mqtt {
namespace {

using namespace std::chrono_literals;

// The client's defaults, which the program keeps.
const ConnectionTiming kReal = ConnectionTiming::from(ClientSettings{});

enum class Step { kTick, kPingresp, kPublish, kWrote, kPingWritten };

struct At {
  std::chrono::milliseconds offset;
  Step step;
  ConnectionRules::Tick expect = ConnectionRules::Tick::kNothing;  // ticks only
};

// Ticks every 5 s from 5 s up to `until`, each expecting nothing unless listed in `special`.
std::vector<At> ticks(std::chrono::seconds until, std::vector<At> special = {}) {
  std::vector<At> out;
  for (auto t = 5s; t <= until; t += 5s) {
    At a{t, Step::kTick};
    for (const At& s : special) {
      if (s.step == Step::kTick && s.offset == t) a.expect = s.expect;
    }
    out.push_back(a);
  }
  for (const At& s : special) {
    if (s.step != Step::kTick) out.push_back(s);
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const At& a, const At& b) { return a.offset < b.offset; });
  return out;
}

const char* name(ConnectionRules::Tick t) {
  switch (t) {
    case ConnectionRules::Tick::kNothing:
      return "nothing";
    case ConnectionRules::Tick::kSendPing:
      return "ping";
    case ConnectionRules::Tick::kLost:
      return "lost";
  }
  return "?";
}

// One derivation for CONNECT's Keep Alive and the rules' timing.
TEST(KeepAliveRules, TimingFromTheSettings) {
  struct Row {
    const char* name;
    std::chrono::seconds keepAlive;
    std::optional<Clock::duration> checkInterval;
    uint16_t wantKeepAlive;
    Clock::duration wantCheck;
  };
  const Row rows[] = {
      {"the program's 30 s", 30s, std::nullopt, 30, 5s},
      {"just above 10 s", 11s, std::nullopt, 11, 5s},
      {"10 s: a quarter", 10s, std::nullopt, 10, 2500ms},
      {"1 s: a quarter", 1s, std::nullopt, 1, 250ms},
      {"0: off, still ticking for the requests", 0s, std::nullopt, 0, 5s},
      {"negative: off", -5s, std::nullopt, 0, 5s},
      {"beyond what CONNECT carries", 100'000s, std::nullopt, 65535, 5s},
      {"a check interval of the settings", 30s, 100ms, 30, 100ms},
      {"a check interval of 0 is derived", 4s, 0s, 4, 1s},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ClientSettings s;
    s.keepAlive = row.keepAlive;
    s.keepAliveCheckInterval = row.checkInterval;
    const ConnectionTiming t = ConnectionTiming::from(s);
    EXPECT_EQ(t.keepAliveSeconds, row.wantKeepAlive);
    EXPECT_EQ(t.checkInterval, row.wantCheck);
    EXPECT_EQ(t.pingTimeout, 10s);
  }
}

// Keep Alive 0: neither a broker that stays silent nor our own silence ever brings a ping, and
// so never a ping timeout, while the ticks go on.
TEST(KeepAliveRules, ZeroSwitchesPingsOff) {
  ClientSettings s;
  s.keepAlive = 0s;
  Store store;
  const Clock::time_point t0 = Clock::now();
  ConnectionRules rules(ConnectionTiming::from(s), t0, store);
  const WriteTimes written{t0, {}};
  for (auto at = 5s; at <= 600s; at += 5s) {
    ASSERT_EQ(rules.onTick(t0 + at, written), ConnectionRules::Tick::kNothing)
        << at.count() << " s";
    ASSERT_EQ(rules.nextTick(), t0 + at + 5s);
  }
}

TEST(KeepAliveRules, PingDueAndPingTimeoutAtTheTickBoundaries) {
  using T = ConnectionRules::Tick;
  struct Row {
    const char* name;
    std::vector<At> steps;
  };
  const Row rows[] = {
      {"silent broker, or a PINGREQ write that never returns: PINGREQ at 30 s, loss at 40 s",
       ticks(40s, {{30s, Step::kTick, T::kSendPing}, {40s, Step::kTick, T::kLost}})},
      {"a tick that reads the clock a little early: the loss waits for 45 s",
       {{30002ms, Step::kTick, T::kSendPing},
        {35001ms, Step::kTick},
        {40001ms, Step::kTick},
        {45001ms, Step::kTick, T::kLost}}},
      {"29.999 s after set-up is not yet Keep Alive",
       {{29999ms, Step::kTick}, {34999ms, Step::kTick, T::kSendPing}}},
      {"PINGRESP answers: the next ping is one Keep Alive after the last packet",
       ticks(60s, {{30s, Step::kTick, T::kSendPing},
                   {31s, Step::kPingresp},
                   {60s, Step::kTick, T::kSendPing}})},
      {"a PINGRESP before the ping does not answer it",
       ticks(40s, {{10s, Step::kPingresp},
                   {30s, Step::kTick, T::kSendPing},
                   {40s, Step::kTick, T::kLost}})},
      {"other packets do not answer a ping", ticks(40s, {{30s, Step::kTick, T::kSendPing},
                                                         {31s, Step::kPublish},
                                                         {36s, Step::kPublish},
                                                         {39s, Step::kPublish},
                                                         {40s, Step::kTick, T::kLost}})},
      {"packets received but none written: the ping is due by last sent",
       ticks(30s, {{5s, Step::kPublish},
                   {15s, Step::kPublish},
                   {25s, Step::kPublish},
                   {30s, Step::kTick, T::kSendPing}})},
      {"packets written but none received: the ping is due by last received",
       ticks(30s, {{5s, Step::kWrote},
                   {15s, Step::kWrote},
                   {25s, Step::kWrote},
                   {30s, Step::kTick, T::kSendPing}})},
      {"traffic both ways holds pings back",
       ticks(50s, {{20s, Step::kWrote}, {20s, Step::kPublish}, {50s, Step::kTick, T::kSendPing}})},
      {"a PINGREQ whose write returns late: the timeout counts from the write",
       ticks(45s, {{30s, Step::kTick, T::kSendPing},
                   {31s, Step::kPingWritten},
                   {35s, Step::kTick, T::kNothing},
                   {40s, Step::kTick, T::kNothing},
                   {45s, Step::kTick, T::kLost}})},
      {"a write report after the PINGRESP changes nothing",
       ticks(60s, {{30s, Step::kTick, T::kSendPing},
                   {31s, Step::kPingresp},
                   {59s, Step::kPingWritten},
                   {60s, Step::kTick, T::kSendPing}})},
      {"a ping outstanding is not sent again before the timeout",
       ticks(40s, {{30s, Step::kTick, T::kSendPing},
                   {30s, Step::kWrote},
                   {35s, Step::kTick, T::kNothing},
                   {40s, Step::kTick, T::kLost}})},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Store store;
    store.open();
    const Clock::time_point t0 = Clock::now();
    ConnectionRules rules(kReal, t0, store);
    // What the outbox reports at each tick: it starts with the set-up as the last write.
    WriteTimes written{t0, {}};
    for (const At& at : row.steps) {
      SCOPED_TRACE("at " + std::to_string(at.offset.count()) + " ms");
      const Clock::time_point now = t0 + at.offset;
      switch (at.step) {
        case Step::kTick:
          EXPECT_STREQ(name(rules.onTick(now, written)), name(at.expect));
          break;
        case Step::kPingresp:
          rules.onPacket(EmptyPacket{PacketType::kPingresp}, now);
          break;
        case Step::kPublish:
          rules.onPacket(PublishPacket{false, 0, false, "test/topic", 0, "x"}, now);
          break;
        case Step::kWrote:
          written.packet = now;
          break;
        case Step::kPingWritten:
          written.ping = now;
          break;
      }
    }
  }
}

TEST(KeepAliveRules, TicksFallOneCheckIntervalApartFromSetUp) {
  Store store;
  const Clock::time_point t0 = Clock::now();
  ConnectionRules rules(kReal, t0, store);
  EXPECT_EQ(rules.nextTick(), t0 + 5s);
  // A late tick does not move the schedule: the next one is still on the 5 s grid.
  const WriteTimes written{t0, {}};
  (void)rules.onTick(t0 + 7s, written);
  EXPECT_EQ(rules.nextTick(), t0 + 10s);
  (void)rules.onTick(t0 + 10s, written);
  EXPECT_EQ(rules.nextTick(), t0 + 15s);
}

std::string describe(const ConnectionRules::Reaction& r) {
  std::string s;
  if (r.deliver) s += "deliver ";
  if (r.reply) {
    s += "reply(" + std::to_string(static_cast<int>(r.reply->type)) + " id " +
         std::to_string(r.reply->packetId) + ") ";
  }
  if (r.settle) s += "settle ";
  return s.empty() ? "nothing" : s;
}

TEST(PacketRules, EachPacketFromTheBrokerCallsForItsAction) {
  const PublishPacket q0{false, 0, false, "test/topic", 0, "a"};
  const PublishPacket q1{false, 1, false, "test/topic", 7, "b"};
  const AckPacket puback{PacketType::kPuback, 3};
  const AckPacket pubcomp{PacketType::kPubcomp, 3};
  const AckPacket unsuback{PacketType::kUnsuback, 4};
  const SubackPacket suback{1, {1}};
  ConnectionRules::Reaction deliver;
  deliver.deliver = true;
  ConnectionRules::Reaction settle;
  settle.settle = true;
  auto reply = [](AckPacket a) {
    ConnectionRules::Reaction r;
    r.reply = a;
    return r;
  };
  struct Row {
    const char* name;
    Packet in;
    ConnectionRules::Reaction want;
  };
  const Row rows[] = {
      {"PUBLISH QoS 0", q0, deliver},
      {"PUBLISH QoS 1", q1, deliver},
      {"SUBACK", suback, settle},
      {"PUBACK", puback, settle},
      {"PUBCOMP", pubcomp, settle},
      // The client sends no UNSUBSCRIBE, so an UNSUBACK answers nothing of ours.
      {"UNSUBACK", unsuback, {}},
      {"PUBREL", AckPacket{PacketType::kPubrel, 5}, reply({PacketType::kPubcomp, 5})},
      {"PUBREC", AckPacket{PacketType::kPubrec, 6}, reply({PacketType::kPubrel, 6})},
      {"PINGRESP", EmptyPacket{PacketType::kPingresp}, {}},
      {"a second CONNACK", ConnackPacket{false, 0}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Store store;
    store.open();
    ConnectionRules rules(kReal, Clock::now(), store);
    ConnectionRules::Reaction got = rules.onPacket(row.in, Clock::now());
    EXPECT_EQ(got.deliver, row.want.deliver) << describe(got);
    EXPECT_EQ(got.reply, row.want.reply) << describe(got);
    EXPECT_EQ(got.settle, row.want.settle) << describe(got);
  }
}

TEST(PacketRules, AcknowledgementAfterDeliveryByQos) {
  struct Row {
    uint8_t qos;
    std::optional<AckPacket> ack;
    size_t storedAfterAck;  // incoming entries left once the ack is chosen
  };
  const Row rows[] = {
      {0, std::nullopt, 0},
      {1, AckPacket{PacketType::kPuback, 9}, 0},
      // QoS 2 stays stored until the broker's PUBREL closes the exchange.
      {2, AckPacket{PacketType::kPubrec, 9}, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("QoS " + std::to_string(row.qos));
    Store store;
    store.open();
    ConnectionRules rules(kReal, Clock::now(), store);
    PublishPacket p{false, row.qos, false, "test/topic", row.qos ? uint16_t{9} : uint16_t{0}, "m"};
    auto r = rules.onPacket(p, Clock::now());
    ASSERT_TRUE(r.deliver);
    // Until its handler has returned the message is held as unacknowledged.
    EXPECT_EQ(store.all(Direction::kIncoming).size(), row.qos ? 1u : 0u);
    EXPECT_EQ(ConnectionRules::acknowledge(store, p), row.ack);
    EXPECT_EQ(store.all(Direction::kIncoming).size(), row.storedAfterAck);
  }
}

TEST(PacketRules, Qos2ExchangeBothWays) {
  Store store;
  store.open();
  ConnectionRules rules(kReal, Clock::now(), store);
  const auto now = Clock::now();

  // Incoming: PUBLISH -> (handler) PUBREC -> PUBREL -> PUBCOMP.
  const PublishPacket in{false, 2, false, "t", 11, "in"};
  auto r = rules.onPacket(in, now);
  ASSERT_TRUE(r.deliver);
  EXPECT_EQ(ConnectionRules::acknowledge(store, in), (AckPacket{PacketType::kPubrec, 11}));
  r = rules.onPacket(AckPacket{PacketType::kPubrel, 11}, now);
  EXPECT_EQ(r.reply, (AckPacket{PacketType::kPubcomp, 11}));
  EXPECT_TRUE(store.all(Direction::kIncoming).empty());

  // Outgoing: the client stored its PUBLISH; PUBREC -> PUBREL takes its place -> PUBCOMP.
  store.put(Direction::kOutgoing, 12, PublishPacket{false, 2, false, "t", 12, "out"});
  r = rules.onPacket(AckPacket{PacketType::kPubrec, 12}, now);
  EXPECT_EQ(r.reply, (AckPacket{PacketType::kPubrel, 12}));
  EXPECT_FALSE(r.settle) << "the publication is not done before its PUBCOMP";
  auto stored = store.all(Direction::kOutgoing);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0], Packet(AckPacket{PacketType::kPubrel, 12}));
  r = rules.onPacket(AckPacket{PacketType::kPubcomp, 12}, now);
  EXPECT_TRUE(r.settle);
}

// A broker that never releases its QoS 2 messages fills the store, and the connection is given
// up; a PUBREC for an identifier we never used is answered but leaves nothing stored.
TEST(SessionPackets, WhatTheBrokerChoosesToLeaveOpenIsBounded) {
  Store store;
  store.open();
  ConnectionRules rules(kReal, Clock::now(), store);
  const auto now = Clock::now();
  PublishPacket in{false, 2, false, "test/topic", 1, "m"};
  std::optional<Error> failure;
  size_t delivered = 0;
  for (uint32_t id = 1; id <= 65535 && !failure; ++id) {
    in.packetId = static_cast<uint16_t>(id);
    ConnectionRules::Reaction r = rules.onPacket(in, now);
    failure = r.failure;
    if (r.deliver) {
      ++delivered;
      EXPECT_EQ(ConnectionRules::acknowledge(store, in),
                (AckPacket{PacketType::kPubrec, in.packetId}));
    }
  }
  ASSERT_TRUE(failure) << "65535 messages never released were all kept";
  EXPECT_EQ(failure->text(), "too many QoS 2 messages awaiting PUBREL");
  EXPECT_EQ(delivered, Store::kMaxIncomingBytes / (Store::kEntryWeight + in.topic.size()));
  // The refused message is neither stored nor delivered.
  EXPECT_EQ(store.all(Direction::kIncoming).size(), delivered);

  for (uint16_t id : {uint16_t{40000}, uint16_t{40001}}) {
    ConnectionRules::Reaction r = rules.onPacket(AckPacket{PacketType::kPubrec, id}, now);
    EXPECT_EQ(r.reply, (AckPacket{PacketType::kPubrel, id}));
  }
  EXPECT_TRUE(store.all(Direction::kOutgoing).empty());
}

}  // namespace
}  // namespace mqtt
