#include "backoff.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace mqtt {
namespace {

using namespace std::chrono_literals;
using Duration = Backoff::Duration;
using TimePoint = Backoff::TimePoint;

// An arbitrary origin far from the clock's epoch, so no test depends on time zero.
const TimePoint kT0 = TimePoint{} + 1000h;

std::string secondsOf(Duration d) {
  return std::to_string(std::chrono::duration<double>(d).count()) + " s";
}

// Failed attempts in a row: each failure comes 1 s after the delay before it ended.
TEST(Backoff, AttemptDelaysDoubleUpToTheCap) {
  Backoff backoff(1s, 600s, 30s, /*skipFirst=*/false);
  const std::vector<Duration> expected = {1s,   2s,   4s,   8s,   16s,  32s, 64s,
                                          128s, 256s, 512s, 600s, 600s, 600s};
  TimePoint now = kT0;
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE("failure " + std::to_string(i + 1));
    Duration got = backoff.next(now);
    EXPECT_EQ(got, expected[i]) << "got " << secondsOf(got);
    now += got + 1s;
  }
}

// The quiet spell is measured against 2 * window + last delay: at the bound it still counts
// as a repeat; just past it the sequence starts again.
TEST(Backoff, QuietSpellRestarts) {
  struct Row {
    const char* name;
    bool loss;     // the loss back-off, else the attempt back-off
    Duration gap;  // after a first use and one repeat (delays fresh, then doubled)
    Duration expected;
  };
  const Row rows[] = {
      // attempt: uses give 1 s, 2 s; last delay 2 s, so the bound is 62 s.
      {"attempt exactly at bound", false, 62s, 4s},
      {"attempt just past bound", false, 62s + 1ns, 1s},
      {"attempt long after", false, 1h, 1s},
      // loss: uses give 0, 1 s; last delay 1 s, so the bound is 7 s.
      {"loss exactly at bound", true, 7s, 2s},
      {"loss just past bound", true, 7s + 1ns, 0s},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Backoff backoff(1s, 600s, row.loss ? 3s : 30s, /*skipFirst=*/row.loss);
    TimePoint now = kT0;
    Duration first = backoff.next(now);
    now += first + 1s;
    Duration second = backoff.next(now);
    ASSERT_EQ(second, first == 0s ? 1s : 2 * first);
    EXPECT_EQ(backoff.next(now + row.gap), row.expected);
  }
}

TEST(Backoff, LossDelaysSkipFirstThenDouble) {
  struct Step {
    Duration after;  // since the previous use
    Duration expected;
  };
  const Step steps[] = {
      {0s, 0s},    // first loss of the run: reconnect at once
      {2s, 1s},    // within 6 s + 0
      {5s, 2s},    // within 6 s + 1 s
      {8s, 4s},    // within 6 s + 2 s
      {10s, 8s},   // within 6 s + 4 s
      {14s, 16s},  // within 6 s + 8 s
      {30s, 0s},   // beyond 6 s + 16 s: an isolated loss again
      {6s, 1s},    // and the next close one starts at the initial delay
  };
  Backoff backoff(1s, 600s, 3s, /*skipFirst=*/true);
  TimePoint now = kT0;
  int n = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE("loss " + std::to_string(++n));
    now += step.after;
    Duration got = backoff.next(now);
    EXPECT_EQ(got, step.expected) << "got " << secondsOf(got);
  }
}

TEST(Backoff, CapBindsAtEveryScale) {
  struct Row {
    const char* name;
    Duration initial;
    Duration cap;
    std::vector<Duration> expected;
  };
  const Row rows[] = {
      {"cap between doublings", 50ms, 300ms, {50ms, 100ms, 200ms, 300ms, 300ms}},
      {"cap on a doubling", 50ms, 200ms, {50ms, 100ms, 200ms, 200ms}},
      {"initial above cap", 5s, 2s, {2s, 2s, 2s}},
      {"odd cap in ticks", 1ns, 5ns, {1ns, 2ns, 4ns, 5ns}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Backoff backoff(row.initial, row.cap, 1h, /*skipFirst=*/false);
    TimePoint now = kT0;
    for (Duration want : row.expected) {
      Duration got = backoff.next(now);
      EXPECT_EQ(got, want) << "got " << secondsOf(got);
      now += got;
    }
  }
}

}  // namespace
}  // namespace mqtt
