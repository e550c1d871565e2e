// The connector over a scripted dial and a scripted pause: which attempts it makes and which
// delays it asks the client to wait, with no time passing. The pause answers at once, so every
// use of a back-off follows the one before closely and counts as a repeat.
#include "connector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace mqtt {
namespace {

using namespace std::chrono_literals;
using Delays = std::vector<Clock::duration>;

// A stream to a broker that accepts the client: its CONNACK is all there is to read.
class AcceptingStream final : public Transport {
 public:
  Result<size_t> read(char* buf, size_t n) override {
    size_t count = std::min(n, connack_.size());
    connack_.copy(buf, count);
    connack_.erase(0, count);
    return count;
  }
  std::optional<Error> write(std::string_view) override { return std::nullopt; }
  // All in memory: a call never has to wait, so there is nothing to poll.
  int descriptor() const override { return -1; }
  Progress readNow(char* buf, size_t n) override {
    return Progress{*read(buf, n), Wait::kNone, std::nullopt};
  }
  Progress writeNow(std::string_view bytes) override {
    return Progress{bytes.size(), Wait::kNone, std::nullopt};
  }
  void setReadDeadline(std::optional<Clock::time_point>) override {}
  void setWriteDeadline(std::optional<Clock::time_point>) override {}
  void close() override {}

 private:
  std::string connack_ = encode(ConnackPacket{false, 0});
};

// One letter per dial, in order: 'x' refused, 'a' a broker that accepts. The pause's answers
// are 'y' (go on) and 'n' (stop). Every delay the connector asks for is recorded.
class Script {
 public:
  Script(std::string dials, std::string answers)
      : dials_(std::move(dials)), answers_(std::move(answers)) {}

  DialFunction dial() {
    return [this](const std::string&, uint16_t,
                  Clock::time_point) -> Result<std::unique_ptr<Transport>> {
      if (dialed_ >= dials_.size()) {
        ADD_FAILURE() << "one dial too many";
        return Error("unscripted dial");
      }
      if (dials_[dialed_++] == 'x') return Error("dial tcp 192.0.2.10:1883: connect: refused");
      return std::unique_ptr<Transport>(std::make_unique<AcceptingStream>());
    };
  }
  Connector::Pause pause() {
    return [this](Clock::duration delay) {
      delays_.push_back(delay);
      if (answered_ >= answers_.size()) {
        ADD_FAILURE() << "one pause too many";
        return false;
      }
      return answers_[answered_++] == 'y';
    };
  }

  size_t dialed() const { return dialed_; }
  const Delays& delays() const { return delays_; }

 private:
  const std::string dials_;
  const std::string answers_;
  size_t dialed_ = 0;
  size_t answered_ = 0;
  Delays delays_;
};

ClientSettings settings(bool connectRetry) {
  ClientSettings s;
  s.brokers.push_back({"192.0.2.10", 1883});
  s.clientId = "smoke-test-cli";
  s.connectRetry = connectRetry;
  return s;
}

struct Row {
  const char* name;
  std::string dials;
  std::string answers;
  Delays delays;
  bool accepted;
};

void expectRow(const Row& row, const Script& script, bool accepted) {
  EXPECT_EQ(script.dialed(), row.dials.size()) << "dials made";
  EXPECT_EQ(script.delays(), row.delays);
  EXPECT_EQ(accepted, row.accepted);
}

// The loss back-off's delay before the first attempt (0 for the first loss), then the attempt
// back-off's, doubling, after each failure; a pause that says stop ends the reconnection at
// once, before any further attempt.
TEST(Connector, ReconnectionWaitsTheBackOffsUntilLinkedOrTold) {
  const Row rows[] = {
      {"stopped before the first attempt", "", "n", {0s}, false},
      {"accepted at once", "a", "y", {0s}, true},
      {"accepted at the third attempt", "xxa", "yyy", {0s, 1s, 2s}, true},
      {"stopped after three failures", "xxx", "yyyn", {0s, 1s, 2s, 4s}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const ClientSettings s = settings(false);
    Script script(row.dials, row.answers);
    Connector connector(s, nullptr, script.dial());
    auto accepted = connector.reconnect(script.pause());
    expectRow(row, script, accepted.has_value());
  }
}

// A loss soon after the last one waits the next loss delay, and the first failure of the new
// reconnection continues the doubling from the last failure of the one before, whether that
// one was stopped or linked in the end: a success resets neither back-off.
TEST(Connector, BackOffsCarryOverToTheNextReconnection) {
  struct CarryRow {
    const char* name;
    std::string dials;
    std::string answers;
    bool firstLinked;
  };
  const CarryRow rows[] = {
      {"after a reconnection that was stopped", "xxxa", "yynyy", false},
      {"after a reconnection that linked", "xxaxa", "yyyyy", true},
  };
  for (const CarryRow& row : rows) {
    SCOPED_TRACE(row.name);
    const ClientSettings s = settings(false);
    Script script(row.dials, row.answers);
    Connector connector(s, nullptr, script.dial());
    EXPECT_EQ(connector.reconnect(script.pause()).has_value(), row.firstLinked);
    EXPECT_TRUE(connector.reconnect(script.pause()));
    EXPECT_EQ(script.delays(), (Delays{0s, 1s, 2s, 1s, 4s}));
    EXPECT_EQ(script.dialed(), row.dials.size());
  }
}

// Without connect retry one attempt decides; with it, attempts follow one another the
// connect-retry interval apart, until one is accepted or the pause says stop (the program's
// disconnect), which gives the last failure.
TEST(Connector, ConnectRetriesOnlyWhenAskedAndWhileTold) {
  struct ConnectRow {
    Row row;
    bool retry;
  };
  const ConnectRow rows[] = {
      {{"one failed attempt decides", "x", "", {}, false}, false},
      {{"one accepted attempt", "a", "", {}, true}, true},
      {{"retried until accepted", "xxa", "yy", {30s, 30s}, true}, true},
      {{"retry stopped", "xx", "yn", {30s, 30s}, false}, true},
  };
  for (const ConnectRow& c : rows) {
    SCOPED_TRACE(c.row.name);
    const ClientSettings s = settings(c.retry);
    Script script(c.row.dials, c.row.answers);
    Connector connector(s, nullptr, script.dial());
    auto result = connector.connect(script.pause());
    expectRow(c.row, script, result.ok());
    if (!result.ok()) {
      EXPECT_EQ(result.error().text(),
                "network Error : dial tcp 192.0.2.10:1883: connect: refused");
    }
  }
}

}  // namespace
}  // namespace mqtt
