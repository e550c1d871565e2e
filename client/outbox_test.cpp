// The outbox over a transport that takes only as many bytes as the test allows, for what a real
// socket will not do on demand: fill up in the middle of a packet, or fail one write.
#include "outbox.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mqtt {
namespace {

using namespace std::chrono_literals;

// A wire in memory with room for `room_` bytes; nothing ever arrives on it, and the outbox only
// writes through the calls that never wait, so the blocking ones fail the test.
class ScriptedTransport : public Transport {
 public:
  Result<size_t> read(char*, size_t) override { return unused("read"); }
  std::optional<Error> write(std::string_view) override { return unused("write"); }
  void setReadDeadline(std::optional<Clock::time_point>) override {}
  void setWriteDeadline(std::optional<Clock::time_point>) override {}
  void close() override {}
  int descriptor() const override { return -1; }
  Progress readNow(char*, size_t) override { return Progress{0, Wait::kReadable, std::nullopt}; }
  Progress writeNow(std::string_view bytes) override {
    Progress p;
    if (failNext_) {
      failNext_ = false;
      p.error = Error("write tcp a->b: write: broken pipe");
      return p;
    }
    p.bytes = std::min(bytes.size(), room_);
    room_ -= p.bytes;
    wire_.append(bytes.substr(0, p.bytes));
    if (p.bytes < bytes.size()) p.wait = Wait::kWritable;
    return p;
  }

  static Error unused(const char* call) {
    ADD_FAILURE() << "the outbox called the blocking " << call;
    return Error("unused");
  }

  size_t room_ = SIZE_MAX;
  bool failNext_ = false;
  std::string wire_;
};

Outgoing packet(char tag, size_t size, std::optional<Token> written = std::nullopt) {
  return Outgoing{PacketType::kPublish, std::string(size, tag), written, std::nullopt};
}

const std::string kPingreq = encode(EmptyPacket{PacketType::kPingreq});

TEST(Outbox, CallerWithNothingAheadWritesAndTheLoopFinishesWhatTheSocketLeft) {
  ScriptedTransport transport;
  Outbox out(transport, Clock::now());
  transport.room_ = 3;
  Outbox::Handed first = out.hand(packet('a', 5), Clock::now() + 1s);
  ASSERT_EQ(first.result, SendResult::kQueued);
  ASSERT_TRUE(first.writeNow) << "nothing was ahead: the caller writes";
  EXPECT_EQ(out.write().state, Outbox::Flush::kBlocked);
  // Behind the packet in progress: queued for the turn's next holder, never written by this
  // caller.
  Outbox::Handed second = out.hand(packet('b', 2), Clock::now() + 1s);
  EXPECT_EQ(second.result, SendResult::kQueued);
  EXPECT_FALSE(second.writeNow);
  // The keep-alive's ping goes right after the packet in progress, ahead of the queue.
  ASSERT_TRUE(out.pushPing());
  EXPECT_EQ(transport.wire_, "aaa");
  transport.room_ = SIZE_MAX;
  ASSERT_TRUE(out.takeTurn());
  EXPECT_EQ(out.write().state, Outbox::Flush::kDrained);
  EXPECT_EQ(transport.wire_, "aaaaa" + kPingreq + "bb");
  EXPECT_FALSE(out.takeTurn()) << "nothing waits";
}

TEST(Outbox, FailedWriteFailsItsPacketAndTheRestCountAsNeverSent) {
  ScriptedTransport transport;
  Outbox out(transport, Clock::now());
  Token failing, behind;
  transport.room_ = 0;
  ASSERT_TRUE(out.hand(packet('a', 4, failing), Clock::now() + 1s).writeNow);
  ASSERT_EQ(out.write().state, Outbox::Flush::kBlocked);
  ASSERT_FALSE(out.hand(packet('b', 4, behind), Clock::now() + 1s).writeNow);
  transport.failNext_ = true;
  ASSERT_TRUE(out.takeTurn());
  Outbox::Turn turn = out.write();
  EXPECT_EQ(turn.state, Outbox::Flush::kClosed);
  ASSERT_TRUE(turn.failure.has_value());
  EXPECT_FALSE(failing.waitFor(0s)) << "tokens complete only in settle(), after the loss is seen";
  turn.settle();
  ASSERT_TRUE(failing.waitFor(0s) && behind.waitFor(0s));
  EXPECT_EQ(failing.error()->text(), "write tcp a->b: write: broken pipe");
  EXPECT_EQ(behind.error()->text(), "connection closed before the packet was sent");
  EXPECT_EQ(out.hand(packet('c', 1), Clock::now() + 1s).result, SendResult::kClosed);
}

TEST(Outbox, FailedPingWriteIsNoLossAndIsStillReportedAsReturned) {
  ScriptedTransport transport;
  const Clock::time_point setUp = Clock::now();
  Outbox out(transport, setUp);
  ASSERT_TRUE(out.pushPing());
  out.push(packet('a', 2));
  transport.failNext_ = true;
  ASSERT_TRUE(out.takeTurn());
  Outbox::Turn turn = out.write();
  EXPECT_EQ(turn.state, Outbox::Flush::kDrained);
  EXPECT_FALSE(turn.failure.has_value());
  EXPECT_EQ(transport.wire_, "aa") << "what follows the ping finds out about the socket for itself";
  const WriteTimes written = out.writeTimes();
  EXPECT_GT(written.ping, setUp);
  EXPECT_GE(written.packet, written.ping);
}

TEST(Outbox, WrittenDisconnectEndsTheOutbox) {
  ScriptedTransport transport;
  Outbox out(transport, Clock::now());
  Token goodbye, after;
  ASSERT_TRUE(out.hand({PacketType::kDisconnect, encode(EmptyPacket{PacketType::kDisconnect}),
                        goodbye, std::nullopt},
                       Clock::now() + 1s)
                  .writeNow);
  Outbox::Turn turn = out.write();
  EXPECT_EQ(turn.state, Outbox::Flush::kClosed);
  EXPECT_TRUE(turn.saidGoodbye);
  turn.settle();
  ASSERT_TRUE(goodbye.waitFor(0s));
  EXPECT_FALSE(goodbye.error().has_value());
  EXPECT_EQ(out.hand(packet('a', 1, after), Clock::now() + 1s).result, SendResult::kClosed);
}

TEST(Outbox, FullBacklogHoldsCallersBackUntilTheirDeadlineButNotTheLoop) {
  ScriptedTransport transport;
  Outbox out(transport, Clock::now());
  transport.room_ = 0;
  ASSERT_TRUE(out.hand(packet('a', 1), Clock::now() + 1s).writeNow);
  ASSERT_EQ(out.write().state, Outbox::Flush::kBlocked);
  int queued = 0;
  while (queued < 1000 &&
         out.hand(packet('b', 1), Clock::now() + 20ms).result == SendResult::kQueued) {
    ++queued;
  }
  EXPECT_EQ(queued, 64) << "callers' backlog";
  out.push(packet('c', 1));  // the loop's own answer goes in regardless
  transport.room_ = SIZE_MAX;
  ASSERT_TRUE(out.takeTurn());
  EXPECT_EQ(out.write().state, Outbox::Flush::kDrained);
  EXPECT_EQ(transport.wire_, "a" + std::string(64, 'b') + "c");
}

// The loop's answers go in whatever the callers' backlog, but only so many may wait unwritten:
// past that the loop is told to stop reading, and it may read again once the socket has taken
// enough of them, whoever wrote them.
TEST(Outbox, AnswersOwedAreBoundedAndCountedDownAsTheyAreWritten) {
  ScriptedTransport link;
  Outbox out(link, Clock::now());
  link.room_ = 0;
  const std::string pubcomp = encode(AckPacket{PacketType::kPubcomp, 1});
  size_t pushed = 0;
  while (pushed < 1000 && out.push(unattended(AckPacket{PacketType::kPubcomp, 1}))) ++pushed;
  EXPECT_EQ(pushed + 1, Outbox::kMaxOwed) << "the push that reaches the bound says so";
  EXPECT_FALSE(out.roomToAnswer());
  ASSERT_TRUE(out.takeTurn());
  // The socket takes one and a half: the one in progress is still owed.
  link.room_ = pubcomp.size() + 2;
  ASSERT_EQ(out.write().state, Outbox::Flush::kBlocked);
  EXPECT_TRUE(out.roomToAnswer()) << "one answer written, one below the bound";
  EXPECT_FALSE(out.push(unattended(AckPacket{PacketType::kPubcomp, 1})));
  link.room_ = SIZE_MAX;
  ASSERT_TRUE(out.takeTurn());
  ASSERT_EQ(out.write().state, Outbox::Flush::kDrained);
  EXPECT_EQ(link.wire_.size(), pubcomp.size() * (Outbox::kMaxOwed + 1));
  for (size_t i = 1; i < Outbox::kMaxOwed; ++i) {
    ASSERT_TRUE(out.push(unattended(AckPacket{PacketType::kPubcomp, 1}))) << i;
  }
  // A close forgets what was owed: nothing will be read any more anyway.
  out.close();
  EXPECT_TRUE(out.roomToAnswer());
}

TEST(Outbox, CloseSettlesWhatWaitsAndWakesCallers) {
  ScriptedTransport transport;
  Outbox out(transport, Clock::now());
  Token waiting;
  out.push(packet('a', 1, waiting));
  out.close();
  ASSERT_TRUE(waiting.waitFor(0s));
  EXPECT_EQ(waiting.error()->text(), "connection closed before the packet was sent");
  EXPECT_FALSE(out.pushPing());
  EXPECT_FALSE(out.takeTurn());
  EXPECT_EQ(out.hand(packet('b', 1), Clock::now() + 1s).result, SendResult::kClosed);
}

}  // namespace
}  // namespace mqtt
