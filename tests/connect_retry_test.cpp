// Integration tests of the connect operation's attempts against the fake broker: connect retry,
// and the program's disconnect while the client waits between two attempts.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "client.h"
#include "fake_broker.h"
#include "rig.h"

namespace mqtt {
namespace {

using namespace std::chrono_literals;
using test::kWait;

class ConnectRetry : public ::testing::Test, protected test::Rig {};

// A disconnect while connect retry waits for its next attempt ends that wait at once: the connect
// token completes with the last attempt's failure once the client is disconnected, no further
// attempt is made, and a new connect is taken. A retry interval far beyond every bound here
// shows a wait that only ends when it runs out.
TEST_F(ConnectRetry, DisconnectDuringTheWaitEndsTheConnectAtOnce) {
  // Both tries of the first attempt are refused; the connect after the disconnect is accepted.
  broker.addScript(test::refuseScript());
  broker.addScript(test::refuseScript());
  broker.addScript(test::acceptScript());
  settings.connectRetry = true;
  settings.connectRetryInterval = 30s;

  Token first = client().connect();
  ASSERT_TRUE(broker.waitForConnections(2, kWait)) << broker.describe();
  // The attempt is over once the client has closed its side of the fall-back try.
  ASSERT_TRUE(broker.waitForPeerClose(1, kWait)) << broker.describe();
  ASSERT_FALSE(first.waitFor(0s)) << "connect retry did not wait";
  // The disconnect comes just before the wait begins or within it, whichever the client's task
  // reaches first: either way the wait must end at once.

  const auto start = Clock::now();
  client().disconnect(250ms);
  ASSERT_TRUE(first.waitFor(1s)) << "the disconnect did not end the connect-retry wait";
  auto err = first.error();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text().rfind("network Error : ", 0), 0u) << err->text();
  EXPECT_LT(Clock::now() - start, 1s);
  EXPECT_FALSE(client().isConnected());
  EXPECT_EQ(broker.connections().size(), 2u) << "an attempt after the disconnect";
  EXPECT_EQ(events.connects(), 0);

  Token second = client().connect();
  ASSERT_TRUE(second.waitFor(kWait)) << broker.describe();
  EXPECT_FALSE(second.error()) << second.error()->text();
  EXPECT_TRUE(client().isConnected());
  EXPECT_TRUE(events.waitConnects(1)) << events.dump();
  EXPECT_TRUE(events.losses().empty()) << events.dump();
}

}  // namespace
}  // namespace mqtt
