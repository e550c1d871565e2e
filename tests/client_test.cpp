// Integration tests of mqtt::Client against the fake broker: the handshake and its fall-back,
// the exact failure texts, subscribe, delivery and its acknowledgements, keep-alive, loss and
// reconnection. Time is shortened through ClientSettings; tests wait on tokens and on what the
// broker or the handlers have seen, each wait bounded.
#include "client.h"

// The program includes client.h alone: the library's lock marks must not come with it, where
// their plain names could meet a program's own.
#if defined(GUARDED_BY) || defined(REQUIRES) || defined(CAPABILITY) || defined(ACQUIRE)
#error "client.h brings the library's lock annotations to the program"
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "census.h"
#include "fake_broker.h"
#include "rig.h"

namespace mqtt {
namespace {

using namespace std::chrono_literals;
using test::BrokerSide;
using test::destroyWithin;
using test::FakeBroker;
using test::Gate;
using test::kClientId;
using test::kTopic;
using test::kWait;
using test::ms;
using test::Rig;

using test::kSanitized;

bool startsWith(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}
bool endsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string errorText(const Token& token) {
  auto err = token.error();
  return err ? err->text() : "(no error)";
}

// The fixture of every suite below but Churn, which counts threads and memory on its own.
class ClientTest : public ::testing::Test, protected Rig {};
class Connect : public ClientTest {};
class Subscribe : public ClientTest {};
class Publish : public ClientTest {};
class Delivery : public ClientTest {};
class Loss : public ClientTest {};
class KeepAlive : public ClientTest {};
class Reconnection : public ClientTest {};
class Disconnect : public ClientTest {};
class Lifetime : public ClientTest {};

ConnectPacket connectOf(const FakeBroker& broker, size_t i) {
  auto connects = broker.receivedOfType(PacketType::kConnect);
  if (i >= connects.size()) {
    ADD_FAILURE() << "no CONNECT number " << i << "\n" << broker.describe();
    return {};
  }
  return std::get<ConnectPacket>(connects[i].packet);
}

// ---- The handshake ----

TEST_F(Connect, FirstConnectCarriesTheFixedValues) {
  broker.addScript(test::acceptScript());
  settings.connectTimeout = 2s;

  Token token = client().connect();
  ASSERT_TRUE(token.waitFor(kWait)) << broker.describe();
  EXPECT_EQ(token.error(), std::nullopt) << errorText(token);
  EXPECT_TRUE(client().isConnected());

  ConnectPacket c = connectOf(broker, 0);
  EXPECT_EQ(c.protocolName, "MQTT");
  EXPECT_EQ(c.protocolLevel, 4);
  EXPECT_TRUE(c.cleanSession);
  EXPECT_EQ(c.keepAliveSeconds, 30);
  EXPECT_EQ(c.clientId, kClientId);
  EXPECT_EQ(c.will, std::nullopt);
  EXPECT_EQ(c.username, "");
  EXPECT_EQ(c.password, "");
  EXPECT_EQ(broker.connections().size(), 1u);
}

// Both tries fail: the second try's refusal is reported, except where the broker refused 3.1
// as a protocol it does not speak; then its answer to 3.1.1 is the one that names the cause.
TEST_F(Connect, RefusalAtBothLevelsReportsTheAnswerThatMatters) {
  constexpr int kClose = -1;  // the first try's broker closes instead of answering
  struct Row {
    int first;
    uint8_t second;
    const char* text;
  };
  const Row rows[] = {
      // The codes differ, so the report can only come from the second try.
      {1, 2, "identifier rejected"},
      {5, 3, "server Unavailable"},
      {3, 4, "bad user name or password"},
      {5, 5, "not Authorized"},
      {1, 255, "protocol Violation"},
      // 3.1 refused as unacceptable: the first try's failure stands.
      {1, 1, "unacceptable protocol version"},
      {2, 1, "identifier rejected"},
      {3, 1, "server Unavailable"},
      {4, 1, "bad user name or password"},
      {5, 1, "not Authorized"},
      {kClose, 1, "network Error : EOF"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.first) + " then " + std::to_string(row.second));
    Rig rig;
    for (int code : {row.first, int{row.second}}) {
      rig.broker.addScript([code](BrokerSide& s) {
        s.expectConnect();
        if (code == kClose) {
          s.close();
        } else {
          s.connack(static_cast<uint8_t>(code));
        }
      });
    }
    Token token = rig.client().connect();
    ASSERT_TRUE(token.waitFor(kWait));
    EXPECT_EQ(errorText(token), row.text);

    ASSERT_EQ(rig.broker.receivedOfType(PacketType::kConnect).size(), 2u) << rig.broker.describe();
    ConnectPacket first = connectOf(rig.broker, 0);
    ConnectPacket second = connectOf(rig.broker, 1);
    EXPECT_EQ(second.protocolName, "MQIsdp");
    EXPECT_EQ(second.protocolLevel, 3);
    // Apart from name and level the fall-back CONNECT is the same.
    second.protocolName = first.protocolName;
    second.protocolLevel = first.protocolLevel;
    EXPECT_EQ(second, first);
    // No third try, no handler, no reconnection.
    EXPECT_FALSE(rig.broker.waitForConnections(3, 200ms)) << rig.broker.describe();
    EXPECT_EQ(rig.events.connects(), 0);
    EXPECT_TRUE(rig.events.losses().empty());
    EXPECT_FALSE(rig.client().isConnected());
  }
}

TEST_F(Connect, RefusedAtLevel4AcceptedAtLevel3Connects) {
  broker.addScript([](BrokerSide& s) {
    s.expectConnect();
    s.connack(1);
  });
  broker.addScript(test::acceptScript());
  Token token = client().connect();
  ASSERT_TRUE(token.waitFor(kWait));
  EXPECT_EQ(token.error(), std::nullopt) << errorText(token);
  EXPECT_TRUE(events.waitConnects(1));
  EXPECT_EQ(connectOf(broker, 1).protocolLevel, 3);
  EXPECT_TRUE(client().isConnected());
}

// Each of these fails both tries the same way; the report is the network error of the second.
TEST_F(Connect, FailedHandshakeFallsBackThenReportsNetworkError) {
  struct Row {
    const char* name;
    test::Script script;
    std::function<bool(const std::string&)> matches;
  };
  auto exactly = [](std::string want) {
    return [want](const std::string& got) { return got == want; };
  };
  const Row rows[] = {
      {"close before any answer",
       [](BrokerSide& s) {
         s.expectConnect();
         s.close();
       },
       exactly("network Error : EOF")},
      {"first packet not CONNACK",
       [](BrokerSide& s) {
         s.expectConnect();
         s.send(EmptyPacket{PacketType::kPingresp});
       },
       exactly("network Error : non-CONNACK first packet received")},
      {"packet type 0",
       [](BrokerSide& s) {
         s.expectConnect();
         s.sendRaw(std::string("\x00\x00", 2));
       },
       exactly("network Error : unsupported packet type 0x0")},
      {"packet type 15",
       [](BrokerSide& s) {
         s.expectConnect();
         s.sendRaw(std::string("\xf0\x00", 2));
       },
       exactly("network Error : unsupported packet type 0xf")},
      {"reserved return code 6",
       [](BrokerSide& s) {
         s.expectConnect();
         s.connack(6);
       },
       [](const std::string& got) { return got.find('6') != std::string::npos; }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Rig rig;
    rig.broker.addScript(row.script);
    rig.broker.addScript(row.script);
    Token token = rig.client().connect();
    ASSERT_TRUE(token.waitFor(kWait));
    EXPECT_TRUE(row.matches(errorText(token))) << errorText(token);
    ASSERT_EQ(rig.broker.receivedOfType(PacketType::kConnect).size(), 2u) << rig.broker.describe();
    EXPECT_EQ(connectOf(rig.broker, 1).protocolName, "MQIsdp");
    EXPECT_FALSE(rig.broker.waitForConnections(3, 100ms));
    EXPECT_EQ(rig.events.connects(), 0);
  }
}

TEST_F(Connect, NoConnackBeforeTheTimeoutFailsBothTries) {
  auto silent = [](BrokerSide& s) { s.expectConnect(); };
  broker.addScript(silent);
  broker.addScript(silent);
  settings.connectTimeout = 300ms;
  const auto start = Clock::now();
  Token token = client().connect();
  ASSERT_TRUE(token.waitFor(kWait));
  const auto elapsed = Clock::now() - start;

  const std::string text = errorText(token);
  EXPECT_TRUE(startsWith(text, "network Error : read tcp 127.0.0.1:")) << text;
  EXPECT_TRUE(endsWith(text, "->127.0.0.1:" + std::to_string(broker.port()) + ": i/o timeout"))
      << text;
  ASSERT_EQ(broker.connections().size(), 2u) << broker.describe();
  EXPECT_EQ(connectOf(broker, 1).protocolLevel, 3);
  // One timeout per try, each counted from that try's start.
  auto conns = broker.connections();
  EXPECT_GE(conns[1].acceptedAt - conns[0].acceptedAt, 300ms - 20ms);
  EXPECT_GE(elapsed, 600ms - 20ms);
  EXPECT_LT(elapsed, 2s);
}

TEST_F(Connect, RefusedTcpConnectionFailsAtOnce) {
  test::LoopbackSocket closed(test::LoopbackSocket::Mode::kBoundOnly);
  settings.brokers = {{"127.0.0.1", closed.port()}};
  const auto start = Clock::now();
  Token token = client().connect();
  ASSERT_TRUE(token.waitFor(kWait));
  EXPECT_EQ(errorText(token), "network Error : dial tcp 127.0.0.1:" +
                                  std::to_string(closed.port()) + ": connect: connection refused");
  // Refused at once, with no wait for a timeout and no handler call.
  EXPECT_LT(Clock::now() - start, 250ms);
  EXPECT_EQ(events.connects(), 0);
  EXPECT_FALSE(client().isConnected());
}

// The connect handler runs on its own task: it may still be blocked when connect completes,
// and it has been started by then.
TEST_F(Connect, ConnectHandlerIsStartedAndNotAwaited) {
  broker.addScript(test::acceptScript());
  Gate release;
  Gate entered;
  settings.onConnect = [entered, release](Client&) {
    entered.open();
    release.waitFor(kWait);
  };
  Token token = client().connect();
  ASSERT_TRUE(token.waitFor(kWait / 2)) << "connect waited for the connect handler to return";
  EXPECT_EQ(token.error(), std::nullopt);
  // Started before the token completed; the new thread gets a bounded moment to run.
  EXPECT_TRUE(entered.waitFor(2s));
  release.open();
}

// ---- Subscribe and publish ----

TEST_F(Subscribe, SendsIdOneAndCompletesWhateverTheReturnCode) {
  for (uint8_t code : {uint8_t{0x80}, uint8_t{0}, uint8_t{1}}) {
    SCOPED_TRACE("SUBACK code " + std::to_string(code));
    Rig rig;
    rig.broker.addScript([code](BrokerSide& s) {
      s.expectConnect();
      s.connack(0);
      s.expectSubscribe();
      s.suback({code});
    });
    ASSERT_TRUE(rig.connect());
    Token sub = rig.client().subscribe(kTopic, 1);
    ASSERT_TRUE(sub.waitFor(kWait)) << rig.broker.describe();
    EXPECT_EQ(sub.error(), std::nullopt) << errorText(sub);

    auto subs = rig.broker.receivedOfType(PacketType::kSubscribe);
    ASSERT_EQ(subs.size(), 1u);
    auto& packet = std::get<SubscribePacket>(subs[0].packet);
    EXPECT_EQ(packet.packetId, 1);
    EXPECT_EQ(packet.filters, (std::vector<std::pair<std::string, uint8_t>>{{kTopic, 1}}));
  }
}

// A broker that answers pings but never the SUBSCRIBE keeps the connection up, so no loss
// ends the wait: the subscription's own deadline does, while the connection stays.
TEST_F(Subscribe, UnansweredSubscriptionTimesOutOnALiveConnection) {
  Gate done;
  broker.addScript([done](BrokerSide& s) {
    s.expectConnect();
    s.connack(0);
    s.expectSubscribe();
    s.waitFor(done, "the subscription to time out");
  });
  test::useFastKeepAlive(settings);
  settings.subackTimeout = 300ms;
  ASSERT_TRUE(connect());
  Token sub = client().subscribe(kTopic, 1);
  ASSERT_TRUE(sub.waitFor(kWait)) << broker.describe();
  EXPECT_EQ(errorText(sub), "subscribe timed out waiting for SUBACK");
  EXPECT_TRUE(client().isConnected());
  EXPECT_TRUE(events.losses().empty());
  done.open();
}

TEST_F(Publish, GreetingGoesOutAsQos0WithoutId) {
  broker.addScript([](BrokerSide& s) {
    s.expectConnect();
    s.connack(0);
    PublishPacket p = s.expectPublish();
    s.publish(p);  // echo it back, as a broker does for the client's own subscription
  });
  ASSERT_TRUE(connect());
  Token pub = client().publish(kTopic, 0, false, "hello, broker!");
  ASSERT_TRUE(pub.waitFor(kWait));
  EXPECT_EQ(pub.error(), std::nullopt) << errorText(pub);
  ASSERT_TRUE(broker.waitForPackets(PacketType::kPublish, 1, kWait));
  auto p = std::get<PublishPacket>(broker.receivedOfType(PacketType::kPublish)[0].packet);
  EXPECT_EQ(p, (PublishPacket{false, 0, false, kTopic, 0, "hello, broker!"}));
  ASSERT_TRUE(events.waitDelivered(1));
  EXPECT_EQ(events.delivered()[0].payload, "hello, broker!");
}

// ---- Delivery ----

TEST_F(Delivery, PayloadsAndTopicsArriveByteForByte) {
  struct Row {
    const char* name;
    std::string topic;
    std::string payload;
  };
  const std::vector<Row> rows = {
      {"greeting", kTopic, "hello, broker!"},
      {"empty payload", kTopic, ""},
      {"NUL and 0xFF", kTopic, std::string("a\0b\xff", 4)},
      {"line feed and format specifiers", kTopic, "%s %d\n%v"},
      {"another topic", "other/Topic", "x"},
  };
  broker.addScript([&rows](BrokerSide& s) {
    s.expectConnect();
    s.connack(0);
    for (const Row& row : rows)
      s.publish(PublishPacket{false, 0, false, row.topic, 0, row.payload});
  });
  ASSERT_TRUE(connect());
  ASSERT_TRUE(events.waitDelivered(rows.size())) << events.delivered().size();
  auto got = events.delivered();
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    EXPECT_EQ(got[i].topic, rows[i].topic);
    EXPECT_EQ(got[i].payload, rows[i].payload);
    EXPECT_EQ(got[i].qos, 0);
    EXPECT_EQ(got[i].packetId, 0);
  }
  // QoS 0 asks for no acknowledgement.
  EXPECT_FALSE(broker.waitForPackets(PacketType::kPuback, 1, 100ms));
}

TEST_F(Delivery, Qos1IsAcknowledgedOnlyAfterTheHandlerReturned) {
  broker.addScript([](BrokerSide& s) {
    s.expectConnect();
    s.connack(0);
    s.publish(PublishPacket{false, 1, true, kTopic, 7, "held"});
    s.expectAck(PacketType::kPuback, 7);
  });
  Gate release;
  std::atomic<bool> entered{false};
  events.messageHook = [&entered, release](const Message&) {
    entered = true;
    release.waitFor(kWait);
  };
  ASSERT_TRUE(connect());
  ASSERT_TRUE(events.waitFor("message: held"));
  // While the handler is blocked the broker must see no PUBACK.
  EXPECT_FALSE(broker.waitForPackets(PacketType::kPuback, 1, 300ms)) << broker.describe();
  release.open();
  ASSERT_TRUE(broker.waitForPackets(PacketType::kPuback, 1, kWait));
  ASSERT_TRUE(events.waitDelivered(1));
  auto d = events.delivered()[0];
  EXPECT_EQ(d.qos, 1);
  EXPECT_EQ(d.packetId, 7);
  EXPECT_TRUE(d.retained);
  EXPECT_FALSE(d.duplicate);
  EXPECT_GE(broker.receivedOfType(PacketType::kPuback)[0].at, d.returnedAt);
}

TEST_F(Delivery, ManyMessagesInOrderOneAtATime) {
  constexpr int kCount = 300;
  broker.addScript([](BrokerSide& s) {
    s.expectConnect();
    s.connack(0);
    // Mixed QoS, so acknowledged and unacknowledged messages share one queue; duplicates
    // are delivered again, not filtered.
    for (int i = 1; i <= kCount; ++i) {
      uint8_t qos = static_cast<uint8_t>(i % 2);
      uint16_t id = qos == 0 ? 0 : static_cast<uint16_t>(i);
      s.publish(PublishPacket{i % 50 == 0, qos, false, kTopic, id, std::to_string(i)});
    }
  });
  // Giving up the processor inside each call makes overlapping calls likely, were they allowed.
  events.messageHook = [](const Message&) { std::this_thread::yield(); };
  // On a machine whose every core is busy each of those yields, and each hand-over between the
  // loop, delivery and the broker, can cost a time slice: with five busy tasks beside it on its
  // core the run takes about 4 s instead of 10 ms. The bound is for a hang, not for speed.
  constexpr Clock::duration kAllDelivered = std::chrono::seconds(60);
  ASSERT_TRUE(connect());
  ASSERT_TRUE(events.waitDelivered(kCount, kAllDelivered)) << events.delivered().size();
  auto got = events.delivered();
  for (int i = 1; i <= kCount; ++i) {
    ASSERT_EQ(got[static_cast<size_t>(i - 1)].payload, std::to_string(i)) << "at " << i;
  }
  EXPECT_FALSE(events.overlapped());
  ASSERT_TRUE(broker.waitForPackets(PacketType::kPuback, kCount / 2, kAllDelivered));
  auto acks = broker.receivedOfType(PacketType::kPuback);
  for (size_t i = 0; i < acks.size(); ++i) {
    ASSERT_EQ(std::get<AckPacket>(acks[i].packet).packetId, 2 * i + 1) << "ack " << i;
  }
}

TEST_F(Delivery, Qos2GetsPubrecAfterTheHandlerAndPubcompForPubrel) {
  broker.addScript([](BrokerSide& s) {
    s.expectConnect();
    s.connack(0);
    s.publish(PublishPacket{false, 2, false, kTopic, 9, "exactly once"});
    s.expectAck(PacketType::kPubrec, 9);
    s.send(AckPacket{PacketType::kPubrel, 9});
    s.expectAck(PacketType::kPubcomp, 9);
  });
  Gate release;
  events.messageHook = [release](const Message&) { release.waitFor(kWait); };
  ASSERT_TRUE(connect());
  ASSERT_TRUE(events.waitFor("message: exactly once"));
  EXPECT_FALSE(broker.waitForPackets(PacketType::kPubrec, 1, 300ms));
  release.open();
  ASSERT_TRUE(broker.waitForPackets(PacketType::kPubcomp, 1, kWait)) << broker.describe();
  ASSERT_TRUE(events.waitDelivered(1));
  EXPECT_EQ(events.delivered()[0].qos, 2);
  EXPECT_GE(broker.receivedOfType(PacketType::kPubrec)[0].at, events.delivered()[0].returnedAt);
}

// ---- Loss and reconnection ----

TEST_F(Loss, ReasonIsReportedAndTheFirstLossReconnectsAtOnce) {
  struct Row {
    const char* name;
    std::function<void(BrokerSide&)> breakIt;
    std::function<bool(const std::string&, uint16_t port)> matches;
  };
  auto exactly = [](std::string want) {
    return [want](const std::string& got, uint16_t) { return got == want; };
  };
  const Row rows[] = {
      {"close", [](BrokerSide& s) { s.close(); }, exactly("EOF")},
      {"reset", [](BrokerSide& s) { s.reset(); },
       [](const std::string& got, uint16_t port) {
         return startsWith(got, "read tcp 127.0.0.1:") &&
                endsWith(got, "->127.0.0.1:" + std::to_string(port) +
                                  ": read: connection reset by peer");
       }},
      {"packet type 15", [](BrokerSide& s) { s.sendRaw(std::string("\xf0\x00", 2)); },
       exactly("unsupported packet type 0xf")},
      {"topic overruns the PUBLISH",
       // Remaining length 3, but the topic claims 5 bytes.
       [](BrokerSide& s) {
         s.sendRaw(
             std::string("\x30\x03\x00\x05"
                         "a",
                         5));
       },
       exactly("error unpacking publish, payload length < 0")},
      {"close inside a packet's body",
       [](BrokerSide& s) {
         s.sendRaw(std::string("\x30\x0a\x00\x01", 4));
         s.close();
       },
       exactly("unexpected EOF")},
      {"reset inside a packet's body",
       [](BrokerSide& s) {
         s.sendRaw(std::string("\x30\x0a\x00\x01", 4));
         s.reset();
       },
       [](const std::string& got, uint16_t) {
         return endsWith(got, ": read: connection reset by peer");
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Rig rig;
    Gate connected;
    rig.broker.addScript([&row, connected](BrokerSide& s) {
      s.expectConnect();
      s.connack(0);
      // A reset could discard the CONNACK unread; break the connection once it is up.
      s.waitFor(connected, "connect completed");
      row.breakIt(s);
    });
    rig.broker.addScript(test::acceptScript());
    // Long, so a reconnection "at once" cannot be mistaken for one after a delay.
    rig.settings.initialReconnectDelay = 3s;
    rig.settings.maxReconnectInterval = 10s;
    ASSERT_TRUE(rig.connect());
    connected.open();
    ASSERT_TRUE(rig.events.waitLosses(1)) << rig.broker.describe();
    const std::string reason = rig.events.losses()[0];
    EXPECT_TRUE(row.matches(reason, rig.broker.port())) << reason;
    ASSERT_TRUE(rig.broker.waitForConnections(2, 1s)) << "no reconnection at once\n"
                                                      << rig.broker.describe();
    EXPECT_TRUE(rig.events.waitConnects(2));
    ConnectPacket again = connectOf(rig.broker, 1);
    EXPECT_EQ(again.protocolLevel, 4);
    EXPECT_TRUE(again.cleanSession);
    EXPECT_EQ(rig.events.losses().size(), 1u);
  }
}

TEST_F(Loss, PendingSubscribeFailsWhenTheConnectionGoes) {
  broker.addScript([](BrokerSide& s) {
    s.expectConnect();
    s.connack(0);
    s.expectSubscribe();
    s.close();
  });
  broker.addScript(test::acceptScript());
  ASSERT_TRUE(connect());
  Token sub = client().subscribe(kTopic, 1);
  ASSERT_TRUE(sub.waitFor(kWait));
  EXPECT_EQ(errorText(sub), "connection lost before Subscribe completed");
  EXPECT_TRUE(events.waitLosses(1));
  // Nothing is subscribed again on the new connection.
  EXPECT_TRUE(events.waitConnects(2));
  EXPECT_FALSE(broker.waitForPackets(PacketType::kSubscribe, 2, 200ms));
}

TEST_F(Loss, LostHandlerWaitsForLastDelivery) {
  broker.addScript([](BrokerSide& s) {
    s.expectConnect();
    s.connack(0);
    s.publish(PublishPacket{false, 0, false, kTopic, 0, "last"});
    s.close();
  });
  broker.addScript(test::acceptScript());
  Gate release;
  events.messageHook = [release](const Message&) { release.waitFor(kWait); };
  ASSERT_TRUE(connect());
  ASSERT_TRUE(events.waitFor("message: last"));
  ASSERT_TRUE(broker.waitForPeerClose(0, kWait)) << "the client did not notice the close";
  EXPECT_FALSE(events.waitLosses(1, 300ms)) << "lost handler ran while a delivery was running";
  release.open();
  ASSERT_TRUE(events.waitLosses(1));
  auto log = events.log();
  auto line = [&log](const std::string& what) {
    return std::find_if(log.begin(), log.end(),
                        [&](const test::Recorder::Entry& e) { return e.what == what; });
  };
  auto returned = line("returned: last");
  auto lost = line("lost: EOF");
  ASSERT_NE(returned, log.end()) << events.dump();
  ASSERT_NE(lost, log.end()) << events.dump();
  EXPECT_LT(returned, lost);
  // Ends once the reconnection is done; a client destroyed during one is tested on its own.
  EXPECT_TRUE(events.waitConnects(2));
}

TEST_F(KeepAlive, AnsweredPingsKeepTheConnection) {
  broker.addScript(test::acceptScript());
  test::useFastKeepAlive(settings);
  ASSERT_TRUE(connect());
  ASSERT_TRUE(broker.waitForPackets(PacketType::kPingreq, 3, kWait)) << broker.describe();
  EXPECT_TRUE(events.losses().empty());
  EXPECT_EQ(broker.connections().size(), 1u);
  // Roughly one Keep Alive apart, never much more than Keep Alive plus a check interval.
  auto pings = broker.receivedOfType(PacketType::kPingreq);
  for (size_t i = 1; i < pings.size(); ++i) {
    auto gap = pings[i].at - pings[i - 1].at;
    EXPECT_GE(gap, 900ms) << ms(gap).count();
    EXPECT_LE(gap, 1300ms) << ms(gap).count();
  }
}

TEST_F(KeepAlive, SilentBrokerIsFoundByTheUnansweredPing) {
  broker.addScript([](BrokerSide& s) {
    s.answerPings(false);
    s.expectConnect();
    s.connack(0);
    s.expectPingreq();
  });
  broker.addScript(test::acceptScript());
  test::useFastKeepAlive(settings);
  ASSERT_TRUE(connect());
  ASSERT_TRUE(events.waitLosses(1)) << broker.describe();
  EXPECT_EQ(events.losses()[0], "pingresp not received, disconnecting");

  auto conns = broker.connections();
  auto pings = broker.receivedOfType(PacketType::kPingreq);
  ASSERT_FALSE(pings.empty());
  auto pingAfter = pings[0].at - conns[0].acceptedAt;
  EXPECT_GE(pingAfter, 900ms) << ms(pingAfter).count();
  EXPECT_LE(pingAfter, 1400ms) << ms(pingAfter).count();
  auto lostAfter = events.lossTimes()[0] - pings[0].at;
  EXPECT_GE(lostAfter, 380ms) << ms(lostAfter).count();
  EXPECT_LE(lostAfter, 1000ms) << ms(lostAfter).count();
  EXPECT_TRUE(events.waitConnects(2));
}

// Other packets arriving do not stand in for the PINGRESP: the loss comes while they still do.
TEST_F(KeepAlive, PublishesWithoutPingrespStillLoseTheConnection) {
  // The ping falls due one Keep Alive after the CONNECT and its timeout runs out one ping
  // timeout later, found at the latest a check interval after that; the rest is slack.
  static constexpr auto kLossBy =
      test::kFastKeepAlive + test::kFastPingTimeout + test::kCheckInterval + 500ms;
  Gate stop;
  broker.addScript([stop](BrokerSide& s) {
    s.answerPings(false);
    s.expectConnect();
    s.connack(0);
    // Twice as long as the loss may take, so that a loss after the flood is a late one.
    const auto until = Clock::now() + 2 * kLossBy;
    for (int i = 0; i < 1000 && Clock::now() < until && !stop.waitFor(50ms); ++i) {
      s.publish(PublishPacket{false, 0, false, kTopic, 0, "tick"});
    }
  });
  broker.addScript(test::acceptScript());
  test::useFastKeepAlive(settings);
  ASSERT_TRUE(connect());
  ASSERT_TRUE(events.waitLosses(1)) << broker.describe();
  stop.open();
  EXPECT_EQ(events.losses()[0], "pingresp not received, disconnecting");
  const auto lostAfter = events.lossTimes()[0] - broker.connections()[0].acceptedAt;
  EXPECT_LE(lostAfter, kLossBy) << ms(lostAfter).count() << " ms after the connection began";
  EXPECT_GE(broker.receivedOfType(PacketType::kPingreq).size(), 1u);
  EXPECT_GT(events.delivered().size(), 5u);
  EXPECT_TRUE(events.waitConnects(2));
}

TEST_F(Reconnection, SubscribeFailsAndQos0PublishIsDroppedAtOnce) {
  broker.addScript(test::acceptThenCloseScript());
  // Every reconnection attempt fails, and the next waits long: the client stays reconnecting.
  broker.setFallbackScript(test::refuseScript());
  test::useSlowReconnect(settings);
  ASSERT_TRUE(connect());
  ASSERT_TRUE(events.waitLosses(1));

  Token sub = client().subscribe(kTopic, 1);
  ASSERT_TRUE(sub.waitFor(100ms)) << "subscribe while reconnecting did not complete at once";
  EXPECT_EQ(errorText(sub), "not currently connected and ResumeSubs not set");
  Token pub = client().publish(kTopic, 0, false, "hello, broker!");
  ASSERT_TRUE(pub.waitFor(100ms)) << "publish while reconnecting did not complete at once";
  EXPECT_EQ(pub.error(), std::nullopt) << errorText(pub);
  EXPECT_TRUE(broker.receivedOfType(PacketType::kSubscribe).empty());
  EXPECT_TRUE(broker.receivedOfType(PacketType::kPublish).empty());
}

TEST_F(Reconnection, Level3SuccessIsUsedAtOnceOnReconnection) {
  broker.addScript([](BrokerSide& s) {
    s.expectConnect();
    s.connack(1);
  });
  broker.addScript(test::acceptThenCloseScript());
  broker.addScript(test::acceptScript());
  ASSERT_TRUE(connect());
  ASSERT_TRUE(events.waitConnects(2)) << broker.describe();
  ASSERT_EQ(broker.receivedOfType(PacketType::kConnect).size(), 3u) << broker.describe();
  EXPECT_EQ(connectOf(broker, 2).protocolName, "MQIsdp");
  EXPECT_EQ(connectOf(broker, 2).protocolLevel, 3);
}

TEST_F(Reconnection, RefusedReconnectionIsNotRetriedAtLevel3) {
  broker.addScript(test::acceptThenCloseScript());
  broker.addScript([](BrokerSide& s) {
    s.expectConnect();
    s.connack(3);
  });
  broker.addScript(test::acceptScript());
  ASSERT_TRUE(connect());
  ASSERT_TRUE(events.waitConnects(2)) << broker.describe();
  auto connects = broker.receivedOfType(PacketType::kConnect);
  ASSERT_EQ(connects.size(), 3u) << broker.describe();
  for (size_t i = 0; i < connects.size(); ++i) {
    SCOPED_TRACE("CONNECT " + std::to_string(i));
    EXPECT_EQ(std::get<ConnectPacket>(connects[i].packet).protocolLevel, 4);
  }
  // The refused attempt is followed by the attempt back-off's first delay.
  auto conns = broker.connections();
  EXPECT_GE(conns[2].acceptedAt - conns[1].acceptedAt, 50ms - 5ms);
}

TEST_F(Reconnection, UnacknowledgedQos1PublishIsSentAgainWithDup) {
  broker.addScript([](BrokerSide& s) {
    s.expectConnect();
    s.connack(0);
    s.expectPublish();
    s.close();  // no PUBACK: the exchange stays open across the loss
  });
  broker.addScript([](BrokerSide& s) {
    s.expectConnect();
    s.connack(0);
    PublishPacket again = s.expectPublish();
    s.send(AckPacket{PacketType::kPuback, again.packetId});
  });
  ASSERT_TRUE(connect());
  Token pub = client().publish(kTopic, 1, false, "once more");
  ASSERT_TRUE(pub.waitFor(kWait)) << broker.describe();
  EXPECT_EQ(pub.error(), std::nullopt) << errorText(pub);

  auto pubs = broker.receivedOfType(PacketType::kPublish);
  ASSERT_EQ(pubs.size(), 2u) << broker.describe();
  auto first = std::get<PublishPacket>(pubs[0].packet);
  auto second = std::get<PublishPacket>(pubs[1].packet);
  EXPECT_EQ(pubs[1].connection, 1);
  EXPECT_FALSE(first.dup);
  EXPECT_TRUE(second.dup);
  EXPECT_NE(first.packetId, 0);
  second.dup = false;
  EXPECT_EQ(second, first);
}

TEST_F(Reconnection, DelaysGrowWhileEveryConnectionIsClosed) {
  broker.setFallbackScript(test::acceptThenCloseScript());
  settings.initialReconnectDelay = 100ms;
  settings.lossRepeatWindow = 1s;
  settings.maxReconnectInterval = 10s;
  ASSERT_TRUE(connect());
  ASSERT_TRUE(broker.waitForConnections(5, kWait)) << broker.describe();
  client().disconnect(250ms);
  // A reconnection may be under way; a destructor that hangs on it is Lifetime's to show.
  EXPECT_TRUE(destroyWithin(owned(), kWait)) << "the client's destructor hung";

  // Delay before each reconnection: 0, then 1x, 2x, 4x the initial delay.
  const std::vector<Clock::duration> delays = {0ms, 100ms, 200ms, 400ms};
  auto conns = broker.connections();
  for (size_t i = 0; i < delays.size(); ++i) {
    SCOPED_TRACE("reconnection " + std::to_string(i + 1));
    auto gap = conns[i + 1].acceptedAt - conns[i].acceptedAt;
    EXPECT_GE(gap, delays[i]) << ms(gap).count() << " ms";
    EXPECT_LT(gap, delays[i] + 150ms) << ms(gap).count() << " ms";
  }
  auto losses = events.losses();
  ASSERT_GE(losses.size(), 4u);
  for (const auto& reason : losses) EXPECT_EQ(reason, "EOF");
}

TEST_F(Disconnect, WhileReconnectingReturnsWithinTheQuiesce) {
  broker.addScript(test::acceptThenCloseScript());
  broker.setFallbackScript(test::refuseScript());
  test::useSlowReconnect(settings);
  ASSERT_TRUE(connect());
  ASSERT_TRUE(events.waitLosses(1));
  // Let the first, immediate attempt fail, so the client sits in its 3 s delay.
  ASSERT_TRUE(broker.waitForPeerClose(1, kWait)) << broker.describe();

  const auto start = Clock::now();
  client().disconnect(250ms);
  auto took = Clock::now() - start;
  EXPECT_LT(took, 400ms) << ms(took).count() << " ms";
  EXPECT_FALSE(client().isConnected());
  EXPECT_TRUE(broker.receivedOfType(PacketType::kDisconnect).empty());
}

// The disconnect waits for the reconnection's current try and, where it fails, the delay after
// it; the caller is released by its quiesce. A try that fails inside the quiesce must not end
// the disconnect early by skipping its delay.
TEST_F(Disconnect, DuringAFailingTryWaitsForTheTryAndItsDelay) {
  broker.addScript(test::acceptThenCloseScript());
  broker.addScript([](BrokerSide& s) { s.expectConnect(); });  // silent: the try times out
  broker.setFallbackScript(test::acceptScript());
  settings.connectTimeout = 100ms;
  settings.initialReconnectDelay = 600ms;
  settings.maxReconnectInterval = 10s;
  ASSERT_TRUE(connect());
  ASSERT_TRUE(broker.waitForPackets(PacketType::kConnect, 2, kWait)) << broker.describe();

  const auto start = Clock::now();
  client().disconnect(250ms);
  auto took = Clock::now() - start;
  // The try ends about 100 ms in and its 600 ms delay outlasts the quiesce.
  EXPECT_GE(took, 250ms - 5ms) << ms(took).count() << " ms";
  EXPECT_LT(took, 400ms) << ms(took).count() << " ms";
  // After the delay the disconnect is noticed: no further try, though the broker would accept.
  EXPECT_FALSE(broker.waitForConnections(3, 600ms + 400ms)) << broker.describe();
  EXPECT_FALSE(client().isConnected());
  EXPECT_EQ(events.connects(), 1);
}

// A disconnect during a delay is noticed when the delay is over; the client's end does not wait
// for it, however long it is.
TEST_F(Disconnect, DuringADelayEndsTheReconnectionAfterIt) {
  struct Row {
    const char* name;
    Clock::duration delay;
    bool destroyDuringDelay;
  };
  const Row rows[] = {
      {"delay runs out", 600ms, false},
      {"client destroyed in a long delay", 60s, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Rig rig;
    rig.broker.addScript(test::acceptThenCloseScript());
    rig.broker.addScript(test::refuseScript());  // the immediate try fails at once
    rig.broker.setFallbackScript(test::acceptScript());
    rig.settings.initialReconnectDelay = row.delay;
    rig.settings.maxReconnectInterval = 10min;
    ASSERT_TRUE(rig.connect());
    ASSERT_TRUE(rig.broker.waitForPeerClose(1, kWait)) << rig.broker.describe();

    rig.client().disconnect(250ms);
    EXPECT_FALSE(rig.client().isConnected());
    if (row.destroyDuringDelay) {
      EXPECT_TRUE(destroyWithin(rig.owned(), 2s)) << "the destructor waited for the delay";
    } else {
      EXPECT_FALSE(rig.broker.waitForConnections(3, row.delay + 400ms)) << rig.broker.describe();
    }
    EXPECT_EQ(rig.broker.connections().size(), 2u);
  }
}

// A disconnect while a loss is being handled, before the state has become reconnecting, gives
// the planned reconnection up; the loss is still reported. The handling is held by a message
// handler that has not returned: it waits for every call of the lost connection.
TEST_F(Disconnect, DuringTheLossHandlingGivesUpTheReconnectionAndStillReportsTheLoss) {
  broker.addScript([](BrokerSide& s) {
    s.expectConnect();
    s.connack(0);
    s.publish(PublishPacket{false, 0, false, kTopic, 0, "held"});
    s.close();
  });
  broker.setFallbackScript(test::acceptScript());  // a reconnection would be let in
  Gate release;
  events.messageHook = [release](const Message&) { release.waitFor(kWait); };
  ASSERT_TRUE(connect());
  ASSERT_TRUE(events.waitFor("message: held"));
  // The client has closed its side once it took the loss: the handling has begun and waits.
  ASSERT_TRUE(broker.waitForPeerClose(0, kWait)) << broker.describe();

  // The disconnect's work waits for the handling, so the call returns after its quiesce, long
  // after the work has given the reconnection up.
  client().disconnect(1000ms);
  release.open();
  ASSERT_TRUE(events.waitLosses(1)) << events.dump();
  EXPECT_EQ(events.losses()[0], "EOF");
  auto returned = events.waitFor("returned: held");
  auto lost = events.waitFor("lost: ");
  ASSERT_TRUE(returned && lost) << events.dump();
  EXPECT_LE(returned->at, lost->at);
  // A reconnection would follow the loss at once.
  EXPECT_FALSE(broker.waitForConnections(2, 500ms)) << broker.describe();
  EXPECT_FALSE(client().isConnected());
  EXPECT_EQ(events.connects(), 1);
}

TEST_F(Disconnect, OwnDisconnectIsNotReportedAsALoss) {
  broker.addScript([](BrokerSide& s) {
    s.expectConnect();
    s.connack(0);
    s.expectDisconnect();
    // The broker closes its side in answer; the client's read then ends with EOF.
    s.close();
    s.expectPeerClose();
  });
  ASSERT_TRUE(connect());
  const auto start = Clock::now();
  client().disconnect(250ms);
  auto took = Clock::now() - start;
  // 250 ms is a bound, not a sleep.
  EXPECT_LT(took, 200ms) << ms(took).count() << " ms";
  ASSERT_TRUE(broker.waitForPeerClose(0, kWait));
  EXPECT_EQ(broker.receivedOfType(PacketType::kDisconnect).size(), 1u);
  EXPECT_FALSE(client().isConnected());
  EXPECT_FALSE(events.waitLosses(1, 300ms)) << events.losses()[0];
  EXPECT_FALSE(broker.waitForConnections(2, 100ms));
}

// A broker that reads nothing more: the DISCONNECT waits behind what fills the socket. The call
// waits for it no longer than its quiesce time, the connection is closed all the same, and the
// message left unwritten is settled, not kept pending; none of it is a loss.
TEST_F(Disconnect, BehindAFullSocketReturnsAfterItsQuiesceAndCloses) {
  Gate stopped;
  broker.addScript([stopped](BrokerSide& s) {
    s.expectConnect();
    s.connack(0);
    s.stopReading();
    stopped.open();
  });
  ASSERT_TRUE(connect());
  ASSERT_TRUE(stopped.waitFor(kWait));
  // QoS 0 messages of 64 KiB until one is no longer written: the socket is then full, and
  // stays full, since nothing reads it.
  const std::string payload(64 * 1024, 'x');
  std::optional<Token> unwritten;
  for (int i = 0; i < 1000 && !unwritten; ++i) {
    Token t = client().publish(kTopic, 0, false, payload);
    if (!t.waitFor(500ms)) unwritten = t;
  }
  ASSERT_TRUE(unwritten) << "the socket never filled";
  const auto start = Clock::now();
  client().disconnect(250ms);
  const auto took = Clock::now() - start;
  EXPECT_GE(took, 240ms) << ms(took).count() << " ms";
  EXPECT_LT(took, 250ms + 500ms) << ms(took).count() << " ms";
  EXPECT_TRUE(unwritten->waitFor(kWait)) << "the message behind the full socket stayed pending";
  EXPECT_FALSE(client().isConnected());
  EXPECT_FALSE(events.waitLosses(1, 300ms)) << events.losses()[0];
  EXPECT_EQ(broker.receivedOfType(PacketType::kDisconnect).size(), 0u) << broker.describe();
  EXPECT_TRUE(destroyWithin(owned(), kWait)) << "a task of the client stayed blocked";
}

// The disconnect waits for a handler call still running, so its line comes first, but not for
// tasks that have nothing left to deliver; a connect after it starts only once the old
// connection has ended, and its handler calls follow.
TEST_F(Disconnect, WaitsForARunningHandlerAndTheNextConnectForTheOldConnection) {
  for (const char* payload : {"first", "second"}) {
    broker.addScript([payload](BrokerSide& s) {
      s.expectConnect();
      s.connack(0);
      s.publish(PublishPacket{false, 0, false, kTopic, 0, payload});
      s.expectDisconnect();
      s.close();
    });
  }
  Gate release;
  events.messageHook = [release](const Message& m) {
    if (m.payload == "first") release.waitFor(kWait);
  };
  ASSERT_TRUE(connect());
  ASSERT_TRUE(events.waitFor("message: first"));
  // The disconnect's work writes the DISCONNECT before it waits for delivery: the handler is
  // let go once the broker has it.
  std::thread opener([this, release] {
    EXPECT_TRUE(broker.waitForPackets(PacketType::kDisconnect, 1, kWait)) << broker.describe();
    release.open();
  });
  client().disconnect(5000ms);
  EXPECT_EQ(events.count("returned: first"), 1u) << events.dump();
  opener.join();

  ASSERT_TRUE(connect());
  ASSERT_TRUE(events.waitDelivered(2)) << events.dump();
  client().disconnect(250ms);
  EXPECT_TRUE(broker.waitForPackets(PacketType::kDisconnect, 2, kWait)) << broker.describe();
}

// ---- Lifetime ----

TEST_F(Lifetime, DestroyedWhileAReconnectionHandshakeRuns) {
  Gate sendConnack;
  broker.addScript(test::acceptThenCloseScript());
  broker.addScript([sendConnack](BrokerSide& s) {
    s.expectConnect();
    s.waitFor(sendConnack, "client destruction started");
    s.connack(0);
  });
  settings.connectTimeout = 3s;
  ASSERT_TRUE(connect());
  ASSERT_TRUE(broker.waitForPackets(PacketType::kConnect, 2, kWait)) << broker.describe();
  // Kept pending while the client reconnects; the destructor's first step completes it, and so
  // shows that the destructor is under way when the reconnection's CONNACK arrives.
  Token pending = client().publish(kTopic, 1, false, "pending");
  ASSERT_FALSE(pending.waitFor(0ms)) << errorText(pending);
  auto openOnceDestroying = [&] {
    EXPECT_TRUE(pending.waitFor(kWait));
    EXPECT_EQ(errorText(pending), "client destroyed");
    sendConnack.open();
  };
  EXPECT_TRUE(destroyWithin(owned(), kWait, openOnceDestroying))
      << "the client's destructor hung\n"
      << broker.describe();
}

// A broker that accepts and closes every connection, with delays kept tiny: hundreds of
// reconnections leave no thread, descriptor or memory behind.
TEST(Churn, HundredsOfReconnectionsLeakNothing) {
  constexpr int kReconnections = 500;
  // A sanitizer's runtime starts a helper thread with the process's first extra thread; start
  // one first, so that helper is in the baseline.
  std::thread([] {}).join();
  const size_t threadsBefore = test::settledThreadCount();
  const size_t fdsBefore = test::fdCount();
  size_t threadsEarly = 0;
  size_t fdsEarly = 0;
  size_t threadsLate = 0;
  size_t fdsLate = 0;
  size_t memoryEarly = 0;
  size_t memoryLate = 0;
  {
    Rig rig;
    // No wait for the client's close: the last connection may get our DISCONNECT first.
    rig.broker.setFallbackScript(test::acceptThenCloseScript());
    rig.settings.initialReconnectDelay = 1ms;
    rig.settings.lossRepeatWindow = 1ms;
    rig.settings.maxReconnectInterval = 2ms;
    ASSERT_TRUE(rig.client().connect().waitFor(kWait));
    ASSERT_TRUE(rig.broker.waitForConnections(50, 20s)) << rig.broker.connections().size();
    threadsEarly = test::fewest(test::threadCount);
    fdsEarly = test::fewest(test::fdCount);
    memoryEarly = test::residentBytes();
    ASSERT_TRUE(rig.broker.waitForConnections(kReconnections, 60s))
        << rig.broker.connections().size();
    threadsLate = test::fewest(test::threadCount);
    fdsLate = test::fewest(test::fdCount);
    memoryLate = test::residentBytes();
    rig.client().disconnect(250ms);
    ASSERT_TRUE(destroyWithin(rig.owned(), kWait)) << "the client's destructor hung";
    // Nearly every connection ends in a reported loss. The few that need not: the one our own
    // disconnect closes, and one whose handshake the broker's close beat (a failed attempt,
    // not a loss), which a slow sanitizer build makes likelier.
    EXPECT_GE(rig.events.losses().size(), size_t{kReconnections - 5});
  }
  // Transient tasks (handler calls, a connection being set up) come and go; a leak grows with
  // the count, far beyond this slack.
  EXPECT_LE(threadsLate, threadsEarly + 6) << "early " << threadsEarly << ", late " << threadsLate;
  EXPECT_LE(fdsLate, fdsEarly + 4) << "early " << fdsEarly << ", late " << fdsLate;
  // The client's own tasks run detached: each is done with the client before its destructor
  // returns, but the system may need a moment more to end the thread itself. Nothing signals
  // that, so poll, bounded.
  EXPECT_EQ(test::threadCountBackTo(threadsBefore), threadsBefore);
  EXPECT_EQ(test::fdCount(), fdsBefore);
  // Sanitizers keep freed memory back on purpose, so only a plain build can judge growth. The
  // broker's own log grows by a few hundred bytes per connection; a leak of a connection's
  // buffers or stacks would add far more than this over 450 connections.
  if (!kSanitized) {
    EXPECT_LT(memoryLate, memoryEarly + 4 * 1024 * 1024)
        << "early " << memoryEarly << " bytes, late " << memoryLate << " bytes";
  }
}

}  // namespace
}  // namespace mqtt
