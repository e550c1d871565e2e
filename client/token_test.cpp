/*
 * Exercises the one-shot completion token from one thread and from several. The tests complete a
 * token through one handle and look at it through another, which works because copies share one
 * state. A zero timeout serves as a probe that reports done or pending without blocking. The first
 * completion fixes the outcome, so later ones must return false and leave the error as it was.
 */
#include "token.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace mqtt {
namespace {

using namespace std::chrono_literals;

TEST(Token, FirstCompletionWins) {
  struct Row {
    const char* name;
    std::optional<Error> first;
    std::optional<Error> second;
  };
  const Row rows[] = {
      {"success then error", std::nullopt, Error("late")},
      {"error then success", Error("first"), std::nullopt},
      {"error then error", Error("first"), Error("second")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Token token;
    Token copy = token;  // a copy must see the same outcome
    EXPECT_FALSE(copy.waitFor(0s));
    EXPECT_TRUE(token.complete(row.first));
    EXPECT_FALSE(copy.complete(row.second));
    EXPECT_TRUE(copy.waitFor(0s));
    // With "success then error" the expected value is std::nullopt, so the refused "late" must not
    // show through either handle.
    EXPECT_EQ(token.error(), row.first);
    EXPECT_EQ(copy.error(), row.first);
  }
}

TEST(Token, PendingWaitForTimesOut) {
  Token token;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(token.waitFor(20ms));
  // Only the lower bound is checked, since a loaded machine may wake the thread much later.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
  EXPECT_FALSE(token.waitFor(0s));
  EXPECT_EQ(token.error(), std::nullopt);
}

TEST(Token, CompletionReleasesEveryWaiter) {
  Token token;
  constexpr int kWaiters = 4;
  std::atomic<int> released{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.emplace_back([&, i] {
      // Half use the unbounded wait, half the bounded one, so both paths are woken.
      bool ok = true;
      if (i % 2 == 0) {
        token.wait();
      } else {
        ok = token.waitFor(10s);
      }
      if (ok && token.error() == Error("gone")) ++released;
    });
  }
  // Some threads may not be waiting yet; they find the token done and return at once, so no
  // start-up handshake is needed.
  token.complete(Error("gone"));
  // Joined before the count is read, and before the locals captured by reference go away.
  for (auto& t : waiters) t.join();
  EXPECT_EQ(released.load(), kWaiters);
}

TEST(Token, CompletedFactoryIsAlreadyDone) {
  Token ok = Token::completed();
  EXPECT_TRUE(ok.waitFor(0s));
  ok.wait();  // returns at once
  EXPECT_EQ(ok.error(), std::nullopt);
  EXPECT_FALSE(ok.complete(Error("ignored")));
  EXPECT_EQ(ok.error(), std::nullopt);

  Token failed = Token::completed(Error("not currently connected and ResumeSubs not set"));
  EXPECT_TRUE(failed.waitFor(0s));
  EXPECT_EQ(failed.error(), Error("not currently connected and ResumeSubs not set"));
}

}  // namespace
}  // namespace mqtt
