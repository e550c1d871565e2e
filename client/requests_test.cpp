// Pending requests: identifier allocation, answers matched by identifier and kind, deadlines
// read against the time handed in.
#include "requests.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mqtt {
namespace {

using namespace std::chrono_literals;
using Kind = Requests::Kind;

const Clock::time_point kT0 = Clock::time_point{} + 1000h;

TEST(Requests, IdentifiersStartAtOneWrapPastTheTopAndSkipThoseInUse) {
  Requests r;
  EXPECT_EQ(r.add(Kind::kSubscribe, Token()), uint16_t{1});  // stays pending
  Token second;
  EXPECT_EQ(r.add(Kind::kPublish, second), uint16_t{2});
  ASSERT_TRUE(r.take(2, second));
  // Run the counter up to the top, settling each request at once.
  for (unsigned id = 3; id <= 65534; ++id) {
    Token t;
    ASSERT_EQ(r.add(Kind::kPublish, t), static_cast<uint16_t>(id));
    ASSERT_TRUE(r.take(static_cast<uint16_t>(id), t));
  }
  EXPECT_EQ(r.add(Kind::kPublish, Token()), uint16_t{65535});
  // Past 65535 comes 1, never 0; 1 and 65535 are still pending, so 2 it is.
  EXPECT_EQ(r.add(Kind::kPublish, Token()), uint16_t{2});
}

TEST(Requests, FullTableGivesNoIdentifier) {
  Requests r;
  for (unsigned i = 0; i < 65535; ++i) ASSERT_TRUE(r.add(Kind::kPublish, Token()));
  EXPECT_EQ(r.add(Kind::kSubscribe, Token()), std::nullopt);
  // Settling one frees exactly that one.
  ASSERT_TRUE(r.take(700, Kind::kPublish));
  EXPECT_EQ(r.add(Kind::kSubscribe, Token()), uint16_t{700});
}

TEST(Requests, AnswersTakeOnlyTheirOwnRequest) {
  struct Row {
    const char* name;
    Kind filed;
    Kind answered;
    bool taken;
  };
  const Row rows[] = {
      {"SUBACK for a subscription", Kind::kSubscribe, Kind::kSubscribe, true},
      {"PUBACK for a publication", Kind::kPublish, Kind::kPublish, true},
      {"PUBACK under a subscription's identifier", Kind::kSubscribe, Kind::kPublish, false},
      {"SUBACK under a publication's identifier", Kind::kPublish, Kind::kSubscribe, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Requests r;
    Token token;
    auto id = r.add(row.filed, token);
    ASSERT_TRUE(id);
    auto got = r.take(*id, row.answered);
    EXPECT_EQ(got.has_value(), row.taken);
    if (got) {
      EXPECT_TRUE(*got == token);
    }
    EXPECT_EQ(r.takeAll().size(), row.taken ? 0u : 1u) << "what stays pending";
    // An identifier nobody holds answers nothing.
    EXPECT_FALSE(r.take(static_cast<uint16_t>(*id + 1), row.answered));
  }
}

// A request settled one way (a timeout, a loss) and then again another way is completed once:
// the second taker finds it gone, or finds a new request under the identifier that it must not
// take.
TEST(Requests, TakingByTokenIgnoresANewerRequestUnderTheSameIdentifier) {
  Requests r;
  Token old;
  auto id = r.add(Kind::kSubscribe, old);
  ASSERT_TRUE(r.take(*id, old));
  EXPECT_FALSE(r.take(*id, old));
  // Fill the other identifiers so that the next one is the old one again.
  for (unsigned i = 1; i < 65535; ++i) ASSERT_TRUE(r.add(Kind::kPublish, Token()));
  Token newer;
  ASSERT_EQ(r.add(Kind::kSubscribe, newer), id);
  EXPECT_FALSE(r.take(*id, old));
  r.setDeadline(*id, old, kT0);  // the old token sets nothing on the newer request
  EXPECT_TRUE(r.takeExpired(kT0 + 1h).empty());
  EXPECT_TRUE(r.take(*id, newer));
}

TEST(Requests, DeadlinesExpireAtTheirInstantAndOnlyThose) {
  Requests r;
  Token early, late, none, publication;
  auto a = r.add(Kind::kSubscribe, early);
  auto b = r.add(Kind::kSubscribe, late);
  ASSERT_TRUE(r.add(Kind::kSubscribe, none));  // handed over, deadline not yet set
  ASSERT_TRUE(r.add(Kind::kPublish, publication));
  r.setDeadline(*a, early, kT0 + 60s);
  r.setDeadline(*b, late, kT0 + 61s);

  EXPECT_TRUE(r.takeExpired(kT0 + 60s - 1ns).empty());
  auto first = r.takeExpired(kT0 + 60s);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_TRUE(first[0] == early);
  EXPECT_TRUE(r.takeExpired(kT0 + 60s).empty());
  auto second = r.takeExpired(kT0 + 10h);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_TRUE(second[0] == late);
  // Nothing was completed here: completing is the caller's, outside its lock.
  EXPECT_FALSE(early.waitFor(0s));
  EXPECT_FALSE(late.waitFor(0s));
}

TEST(Requests, TakeAllByKind) {
  Requests r;
  Token s1, p1, s2;
  ASSERT_TRUE(r.add(Kind::kSubscribe, s1));
  ASSERT_TRUE(r.add(Kind::kPublish, p1));
  ASSERT_TRUE(r.add(Kind::kSubscribe, s2));
  auto subs = r.takeAll(Kind::kSubscribe);
  ASSERT_EQ(subs.size(), 2u);
  EXPECT_TRUE(subs[0] == s1);
  EXPECT_TRUE(subs[1] == s2);
  auto rest = r.takeAll();
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_TRUE(rest[0] == p1);
  EXPECT_TRUE(r.takeAll().empty());
}

}  // namespace
}  // namespace mqtt
