// The connection attempt over a scripted dialer: each try's dial outcome and the bytes the
// "broker" answers with are rows; the CONNECTs written and the outcome are checked.
#include "handshake.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "broker_decoder.h"

namespace mqtt {
namespace {

using namespace std::chrono_literals;

// What one try meets: a dial failure, or a stream that answers with `reply` and then ends
// (EOF, or `readError` when given).
struct Try {
  std::optional<std::string> dialError;
  std::string reply;
  std::optional<std::string> readError;
};

Try dialFails(std::string text) { return Try{std::move(text), "", std::nullopt}; }
Try answers(std::string reply) { return Try{std::nullopt, std::move(reply), std::nullopt}; }
Try connack(uint8_t code) { return answers(encode(ConnackPacket{false, code})); }
Try readFails(std::string text) { return Try{std::nullopt, "", std::move(text)}; }

// What the attempt did on one stream.
struct Seen {
  std::string written;
  std::vector<std::optional<Clock::time_point>> readDeadlines;
  std::vector<std::optional<Clock::time_point>> writeDeadlines;
  bool closed = false;
};

class ScriptedTransport : public Transport {
 public:
  ScriptedTransport(Try script, Seen& seen) : script_(std::move(script)), seen_(seen) {}

  Result<size_t> read(char* buf, size_t n) override {
    if (script_.reply.empty()) {
      if (script_.readError) return Error(*script_.readError);
      return size_t{0};
    }
    // All of it in one read, as a broker's CONNACK and what follows it can arrive together.
    size_t count = std::min(n, script_.reply.size());
    script_.reply.copy(buf, count);
    script_.reply.erase(0, count);
    return count;
  }
  std::optional<Error> write(std::string_view bytes) override {
    seen_.written.append(bytes);
    return std::nullopt;
  }
  // The script is all in memory: a call never has to wait, so there is nothing to poll.
  int descriptor() const override { return -1; }
  Progress readNow(char* buf, size_t n) override {
    auto got = read(buf, n);
    if (!got.ok()) return Progress{0, Wait::kNone, got.error()};
    return Progress{*got, Wait::kNone, std::nullopt};
  }
  Progress writeNow(std::string_view bytes) override {
    seen_.written.append(bytes);
    return Progress{bytes.size(), Wait::kNone, std::nullopt};
  }
  void setReadDeadline(std::optional<Clock::time_point> d) override {
    seen_.readDeadlines.push_back(d);
  }
  void setWriteDeadline(std::optional<Clock::time_point> d) override {
    seen_.writeDeadlines.push_back(d);
  }
  void close() override { seen_.closed = true; }

 private:
  Try script_;
  Seen& seen_;
};

// Hands out one scripted try per dial, in order; a dial past the script fails the test.
class ScriptedDialer {
 public:
  explicit ScriptedDialer(std::vector<Try> tries) : tries_(std::move(tries)) {
    seen_.reserve(tries_.size());
  }

  DialFunction function() {
    return [this](const std::string& host, uint16_t port,
                  Clock::time_point deadline) -> Result<std::unique_ptr<Transport>> {
      dialed_.push_back(host + ":" + std::to_string(port));
      deadlines_.push_back(deadline);
      if (next_ >= tries_.size()) {
        ADD_FAILURE() << "one dial too many";
        return Error("unscripted dial");
      }
      Try t = tries_[next_++];
      if (t.dialError) return Error(*t.dialError);
      seen_.emplace_back();
      return std::unique_ptr<Transport>(std::make_unique<ScriptedTransport>(t, seen_.back()));
    };
  }

  const std::vector<std::string>& dialed() const { return dialed_; }
  const std::vector<Clock::time_point>& deadlines() const { return deadlines_; }
  const std::vector<Seen>& streams() const { return seen_; }

  // The protocol level of every CONNECT written, stream by stream.
  std::vector<int> levels() const {
    std::vector<int> out;
    for (const Seen& s : seen_) {
      const Result<Packet> p = test::decodeAsBroker(s.written);
      if (!p.ok()) {
        out.push_back(-1);
      } else if (const auto* c = std::get_if<ConnectPacket>(&p.value())) {
        out.push_back(c->protocolLevel);
      } else {
        out.push_back(-2);
      }
    }
    return out;
  }

 private:
  std::vector<Try> tries_;
  size_t next_ = 0;
  std::vector<std::string> dialed_;
  std::vector<Clock::time_point> deadlines_;
  std::vector<Seen> seen_;
};

ClientSettings settings() {
  ClientSettings s;
  s.clientId = "smoke-test-cli";
  s.connectTimeout = 30s;
  return s;
}

const std::vector<BrokerAddress> kBroker = {{"192.0.2.10", 1883}};

std::string outcome(const Result<Accepted>& r) {
  if (!r.ok()) return r.error().text();
  return "connected at level " + std::to_string(r.value().level);
}

struct Row {
  std::string name;
  std::optional<uint8_t> fixedLevel;
  std::vector<Try> tries;
  std::string want;
  std::vector<int> levels;  // of the CONNECTs written, one per stream opened
};

void runRows(const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedDialer dialer(row.tries);
    int connectsWritten = 0;
    Handshake handshake(settings(), dialer.function(), [&] { ++connectsWritten; });
    auto result = handshake.attempt(kBroker, row.fixedLevel);
    EXPECT_EQ(outcome(result), row.want);
    EXPECT_EQ(dialer.dialed().size(), row.tries.size()) << "dials made";
    EXPECT_EQ(dialer.levels(), row.levels);
    // Told of every CONNECT that went out, and of nothing else.
    EXPECT_EQ(connectsWritten, std::count_if(row.levels.begin(), row.levels.end(),
                                             [](int level) { return level >= 0; }));
    // Every stream that was not accepted was closed.
    for (size_t i = 0; i < dialer.streams().size(); ++i) {
      bool isLink = result.ok() && i + 1 == dialer.streams().size();
      EXPECT_EQ(dialer.streams()[i].closed, !isLink) << "stream " << i;
    }
  }
}

TEST(Handshake, EachConnackCodeAtAFixedLevel) {
  std::vector<Row> rows;
  const std::pair<uint8_t, const char*> codes[] = {
      {0, nullptr},
      {1, "unacceptable protocol version"},
      {2, "identifier rejected"},
      {3, "server Unavailable"},
      {4, "bad user name or password"},
      {5, "not Authorized"},
      {255, "protocol Violation"},
      {6, "connection refused with reserved CONNACK return code 6"},
  };
  for (uint8_t level : {uint8_t{3}, uint8_t{4}}) {
    for (auto [code, text] : codes) {
      std::string name = "level " + std::to_string(level) + ", code " + std::to_string(code);
      std::string want = text ? text : "connected at level " + std::to_string(level);
      // A fixed level never falls back: one try, whatever the answer.
      rows.push_back({name, level, {connack(code)}, want, {level}});
    }
  }
  runRows(rows);
}

TEST(Handshake, FallsBackOnlyAfterAFailedHandshake) {
  const std::string refused = "dial tcp 192.0.2.10:1883: connect: connection refused";
  runRows({
      {"accepted at 3.1.1", std::nullopt, {connack(0)}, "connected at level 4", {4}},
      {"refused at 3.1.1, accepted at 3.1",
       std::nullopt,
       {connack(5), connack(0)},
       "connected at level 3",
       {4, 3}},
      {"dial fails: no second try",
       std::nullopt,
       {dialFails(refused)},
       "network Error : " + refused,
       {}},
      {"closed before any answer",
       std::nullopt,
       {answers(""), answers("")},
       "network Error : EOF",
       {4, 3}},
      {"closed inside the CONNACK",
       std::nullopt,
       {answers("\x20\x02"), answers(std::string("\x20\x02\x00", 3))},
       "network Error : unexpected EOF",
       {4, 3}},
      {"first packet not a CONNACK",
       std::nullopt,
       {answers(encode(EmptyPacket{PacketType::kPingresp})),
        answers(encode(EmptyPacket{PacketType::kPingresp}))},
       "network Error : non-CONNACK first packet received",
       {4, 3}},
      {"packet type 15",
       std::nullopt,
       {answers(std::string("\xf0\x00", 2)), answers(std::string("\xf0\x00", 2))},
       "network Error : unsupported packet type 0xf",
       {4, 3}},
      {"read times out at both levels",
       std::nullopt,
       {readFails("read tcp a->b: i/o timeout"), readFails("read tcp c->d: i/o timeout")},
       "network Error : read tcp c->d: i/o timeout",
       {4, 3}},
      {"handshake fails, then the 3.1 dial fails",
       std::nullopt,
       {connack(5), dialFails(refused)},
       "network Error : " + refused,
       {4}},
  });
}

// Where both tries fail, the 3.1 try's failure is reported, except where that try was refused
// as a protocol the broker does not speak (code 1): then the 3.1.1 answer stands.
TEST(Handshake, FallBackFailureReportsTheAnswerThatMatters) {
  runRows({
      {"1 then 1", std::nullopt, {connack(1), connack(1)}, "unacceptable protocol version", {4, 3}},
      {"2 then 1", std::nullopt, {connack(2), connack(1)}, "identifier rejected", {4, 3}},
      {"3 then 1", std::nullopt, {connack(3), connack(1)}, "server Unavailable", {4, 3}},
      {"4 then 1", std::nullopt, {connack(4), connack(1)}, "bad user name or password", {4, 3}},
      {"5 then 1", std::nullopt, {connack(5), connack(1)}, "not Authorized", {4, 3}},
      {"EOF then 1", std::nullopt, {answers(""), connack(1)}, "network Error : EOF", {4, 3}},
      {"1 then 2", std::nullopt, {connack(1), connack(2)}, "identifier rejected", {4, 3}},
      {"5 then 3", std::nullopt, {connack(5), connack(3)}, "server Unavailable", {4, 3}},
      {"5 then 255", std::nullopt, {connack(5), connack(255)}, "protocol Violation", {4, 3}},
      {"5 then EOF", std::nullopt, {connack(5), answers("")}, "network Error : EOF", {4, 3}},
      {"EOF then 5", std::nullopt, {answers(""), connack(5)}, "not Authorized", {4, 3}},
  });
}

TEST(Handshake, CarriesTheSettingsAndBoundsEachTryByItsDeadline) {
  ClientSettings s = settings();
  s.keepAlive = 30s;
  s.username = "user";
  s.password = "secret";
  // What the broker sent right behind its CONNACK stays with the accepted stream.
  const std::string behind = encode(EmptyPacket{PacketType::kPingresp});
  ScriptedDialer dialer({connack(2), answers(encode(ConnackPacket{false, 0}) + behind)});
  Handshake handshake(s, dialer.function());
  const auto before = Clock::now();
  auto result = handshake.attempt(kBroker, std::nullopt);
  ASSERT_TRUE(result.ok()) << result.error().text();

  ASSERT_EQ(dialer.streams().size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE("try " + std::to_string(i));
    const Seen& seen = dialer.streams()[i];
    // The dial and the stream share one deadline, fixed just before the dial.
    const Clock::time_point deadline = dialer.deadlines()[i];
    EXPECT_GE(deadline, before + s.connectTimeout);
    ASSERT_FALSE(seen.readDeadlines.empty());
    EXPECT_EQ(seen.readDeadlines.front(), deadline);
    EXPECT_EQ(seen.writeDeadlines.front(), deadline);
    const Result<Packet> p = test::decodeAsBroker(seen.written);
    ASSERT_TRUE(p.ok()) << p.error().text();
    ConnectPacket want;
    want.protocolName = i == 0 ? "MQTT" : "MQIsdp";
    want.protocolLevel = i == 0 ? 4 : 3;
    want.keepAliveSeconds = 30;
    want.clientId = "smoke-test-cli";
    want.username = "user";
    want.password = "secret";
    EXPECT_EQ(std::get<ConnectPacket>(p.value()), want);
  }
  // The established stream has its deadlines cleared.
  EXPECT_EQ(dialer.streams()[1].readDeadlines.back(), std::nullopt);
  EXPECT_EQ(dialer.streams()[1].writeDeadlines.back(), std::nullopt);
  Packet next;
  std::optional<Error> err;
  ASSERT_EQ(result->decoder.next(next, err), Decoder::Status::kPacket);
  EXPECT_EQ(next, Packet(EmptyPacket{PacketType::kPingresp}));
}

TEST(Handshake, TriesEachBrokerInTurn) {
  const std::vector<BrokerAddress> brokers = {{"192.0.2.10", 1883}, {"192.0.2.11", 1884}};
  ScriptedDialer dialer({dialFails("dial tcp 192.0.2.10:1883: i/o timeout"), connack(0)});
  Handshake handshake(settings(), dialer.function());
  auto result = handshake.attempt(brokers, std::nullopt);
  EXPECT_EQ(outcome(result), "connected at level 4");
  EXPECT_EQ(dialer.dialed(), (std::vector<std::string>{"192.0.2.10:1883", "192.0.2.11:1884"}));
}

}  // namespace
}  // namespace mqtt
