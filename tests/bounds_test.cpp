// What a hostile broker can make the client hold: storms of packets the client must answer, with
// a broker that reads the answers and one that does not; QoS 2 messages never released; large
// messages behind a slow handler. Memory is the kernel's peak (VmHWM) of this process, reset
// before each case, so the fake broker's own bytes count too; sanitizers keep freed memory back
// on purpose, so only a plain build judges it, while every build checks the outcome.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "census.h"
#include "client.h"
#include "codec.h"
#include "fake_broker.h"
#include "rig.h"

namespace mqtt {
namespace {

using namespace std::chrono_literals;
using test::BrokerSide;
using test::Gate;
using test::kTopic;
using test::Rig;

using test::kSanitized;
constexpr size_t kMiB = 1024 * 1024;

// One PUBLISH on the test topic with `size` bytes of payload, built in place: a flood's chunk
// is made afresh each round, and a copy of a large payload would weigh on the broker's side.
void appendPublish(std::string& out, uint8_t qos, uint16_t id, size_t size) {
  out.push_back(static_cast<char>(0x30 | qos << 1));
  const size_t body = 2 + kTopic.size() + (qos > 0 ? 2 : 0) + size;
  appendRemainingLength(static_cast<uint32_t>(body), out);
  out.push_back(static_cast<char>(kTopic.size() >> 8));
  out.push_back(static_cast<char>(kTopic.size() & 0xff));
  out += kTopic;
  if (qos > 0) {
    out.push_back(static_cast<char>(id >> 8));
    out.push_back(static_cast<char>(id & 0xff));
  }
  out.append(size, 'p');
}

// Identifiers 1 to 65535, one after the other, round after round.
uint16_t idOf(uint64_t n) { return static_cast<uint16_t>(n % 65535 + 1); }

// A storm's rounds of 4096 PUBRELs or PUBRECs.
std::function<bool(uint64_t, std::string&)> ackStorm(PacketType type) {
  return [type](uint64_t round, std::string& out) {
    constexpr size_t kCount = 4096;
    for (size_t i = 0; i < kCount; ++i) encode(AckPacket{type, idOf(round * kCount + i)}, out);
    return true;
  };
}

// The kernel's peak of resident memory from now on, above what is resident now.
class PeakGrowth {
 public:
  PeakGrowth() {
    reset_ = test::resetPeakResident();
    base_ = test::residentBytes();
  }
  bool measured() const { return reset_; }
  size_t bytes() const {
    const size_t peak = test::peakResidentBytes();
    return peak > base_ ? peak - base_ : 0;
  }

 private:
  bool reset_ = false;
  size_t base_ = 0;
};

constexpr auto kStorm = 1500ms;

struct HostileRow {
  const char* name;
  bool brokerReads;  // else it stops reading before the storm
  std::function<bool(uint64_t round, std::string& chunk)> fill;
  const char* loss;  // the loss the storm must bring, or nullptr when any outcome will do
  size_t boundMiB;
};

// Each row's broker accepts the client, then sends its storm for kStorm, reading what the
// client answers (and throwing it away) or reading nothing at all. Whatever the broker sends,
// the client's memory stays within the row's bound, and a loss, where the storm brings one,
// gives the store's reason. A reconnection finds a broker that only accepts.
TEST(HostileBroker, MemoryStaysBoundedWhateverTheBrokerSends) {
  const HostileRow rows[] = {
      {"PUBREL storm, the broker not reading", false, ackStorm(PacketType::kPubrel), nullptr, 4},
      {"PUBREL storm, the broker reading", true, ackStorm(PacketType::kPubrel), nullptr, 4},
      {"PUBREC storm, the broker not reading", false, ackStorm(PacketType::kPubrec), nullptr, 4},
      {"PUBREC storm, the broker reading", true, ackStorm(PacketType::kPubrec), nullptr, 4},
      {"QoS 2 flood never released, 16-byte messages", true,
       [](uint64_t r, std::string& c) {
         for (size_t i = 0; i < 1024; ++i) appendPublish(c, 2, idOf(r * 1024 + i), 16);
         return true;
       },
       "too many QoS 2 messages awaiting PUBREL", 12},
      {"QoS 2 flood never released, 60 KiB messages", true,
       [](uint64_t r, std::string& c) { return appendPublish(c, 2, idOf(r), 60 * 1024), true; },
       nullptr, 12},
      {"one-byte QoS 2 messages, each behind 63 KB of QoS 0", true,
       [](uint64_t r, std::string& c) {
         appendPublish(c, 0, 0, 63000);
         appendPublish(c, 2, idOf(r), 1);
         return true;
       },
       nullptr, 12},
  };
  for (const HostileRow& row : rows) {
    SCOPED_TRACE(row.name);
    Rig rig;
    Gate go;
    Gate done;
    std::atomic<uint64_t> rounds{0};
    rig.broker.addScript([&row, go, done, &rounds](BrokerSide& s) {
      s.expectConnect();
      s.connack(0);
      s.waitFor(go, "the storm's start");
      if (row.brokerReads) {
        s.discardIncoming();
      } else {
        s.stopReading();
      }
      rounds = s.streamFor(kStorm, row.fill);
      done.open();
    });
    rig.broker.setFallbackScript(test::acceptScript());
    // Counted, not recorded: the recorder would keep a copy of every message of a flood.
    std::atomic<size_t> messages{0};
    rig.settings.defaultHandler = [&messages](Client&, const Message&) { ++messages; };
    ASSERT_TRUE(rig.connect());
    PeakGrowth growth;
    ASSERT_TRUE(growth.measured()) << "the kernel did not let the peak be reset";
    go.open();
    ASSERT_TRUE(done.waitFor(kStorm + 10s)) << "the storm did not end";
    const size_t grown = growth.bytes();
    EXPECT_GT(rounds.load(), 0u) << "not one round of the storm was taken";
    if (row.loss) {
      // Checked, not asserted: the memory of this row still counts, and the rows after it run.
      EXPECT_TRUE(rig.events.waitLosses(1)) << rig.events.dump();
    }
    for (const std::string& reason : rig.events.losses()) {
      EXPECT_EQ(reason, "too many QoS 2 messages awaiting PUBREL");
    }
    if (!kSanitized) {
      EXPECT_LT(grown, row.boundMiB * kMiB)
          << "peak grew by " << grown / kMiB << " MiB over " << rounds.load() << " rounds, "
          << messages.load() << " messages handled";
    }
  }
}

// Large messages behind a handler that blocks on the first: the client holds back what weighs
// its bound, not eight of them, and reads no more meanwhile; once the handler goes on, every
// message, each larger than that bound, is delivered whole.
TEST(HostileBroker, LargeMessagesHeldBackByWeight) {
  constexpr size_t kCount = 9;
  constexpr size_t kSize = 4 * kMiB;
  Rig rig;
  Gate go;
  std::atomic<uint64_t> pieces{0};
  rig.broker.addScript([go, &pieces](BrokerSide& s) {
    s.expectConnect();
    s.connack(0);
    s.waitFor(go, "the messages' start");
    // The messages' bytes go out 64 KiB at a time, so that the broker holds next to nothing.
    std::string header;
    appendPublish(header, 0, 0, kSize);
    header.resize(header.size() - kSize);
    const uint64_t period = header.size() + kSize;
    s.streamFor(30s, [&header, period, &pieces](uint64_t round, std::string& chunk) {
      constexpr uint64_t kPiece = 64 * 1024;
      pieces = round;
      for (uint64_t at = round * kPiece; at < (round + 1) * kPiece && at < kCount * period;) {
        const uint64_t in = at % period;
        const uint64_t end = std::min({(round + 1) * kPiece, kCount * period, at - in + period});
        if (in < header.size()) {
          const uint64_t upTo = std::min<uint64_t>(end - at + in, header.size());
          chunk.append(header, in, upTo - in);
          at += upTo - in;
        } else {
          chunk.append(end - at, 'p');
          at = end;
        }
      }
      return !chunk.empty();
    });
  });
  Gate release;
  std::mutex mu;
  std::vector<size_t> sizes;
  rig.settings.defaultHandler = [&, release](Client&, const Message& m) {
    release.waitFor(20s);
    std::lock_guard lock(mu);
    sizes.push_back(m.payload.size());
  };
  ASSERT_TRUE(rig.connect());
  PeakGrowth growth;
  ASSERT_TRUE(growth.measured()) << "the kernel did not let the peak be reset";
  go.open();
  // The client takes what it may while the handler blocks, then nothing more: the broker's
  // pieces stop going out. Nothing signals that, so this polls, bounded.
  uint64_t seen = 0;
  for (auto until = Clock::now() + 20s; Clock::now() < until;) {
    std::this_thread::sleep_for(kSanitized ? 600ms : 300ms);
    const uint64_t now = pieces.load();
    if (now > 0 && now == seen) break;
    seen = now;
  }
  const size_t grown = growth.bytes();
  release.open();
  for (auto until = Clock::now() + 20s; Clock::now() < until;) {
    {
      std::lock_guard lock(mu);
      if (sizes.size() == kCount) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(sizes, std::vector<size_t>(kCount, kSize));
  }
  // Held back by count, eight of them would weigh 32 MiB.
  if (!kSanitized) {
    EXPECT_LT(grown, 16 * kMiB) << "peak grew by " << grown / kMiB << " MiB while the handler "
                                << "blocked, with " << seen << " pieces of 64 KiB sent";
  }
}

}  // namespace
}  // namespace mqtt
