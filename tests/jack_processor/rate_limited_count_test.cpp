// How often the JACK processor may log a condition that repeats every cycle:
// the first report at once, then one per interval with the count since.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "jack_processor/rate_limited_count.h"

namespace vornix {
namespace {

using namespace std::chrono_literals;
using Clock = RateLimitedCount::Clock;

// The running total seen by main at one wake-up, and what it should log.
struct Wake {
  Clock::duration at;  // since the start
  unsigned total;
  std::optional<unsigned> reported;  // newEvents, nothing when silent
};

struct PaceCase {
  const char* name;
  std::vector<Wake> wakes;
  std::optional<unsigned> remainder;  // what the end still reports
};

void PrintTo(const PaceCase& pace, std::ostream* out) { *out << pace.name; }

class RateLimitedCountTest : public ::testing::TestWithParam<PaceCase> {};

TEST_P(RateLimitedCountTest, ReportsAtMostOncePerInterval) {
  const PaceCase pace = GetParam();
  RateLimitedCount count(5s);
  const Clock::time_point start = Clock::now();
  bool reportedBefore = false;
  for (std::size_t i = 0; i < pace.wakes.size(); ++i) {
    SCOPED_TRACE("wake " + std::to_string(i));
    const Wake& wake = pace.wakes[i];
    const auto report = count.take(wake.total, start + wake.at);
    ASSERT_EQ(report.has_value(), wake.reported.has_value());
    if (!report) continue;
    EXPECT_EQ(report->newEvents, *wake.reported);
    EXPECT_EQ(report->first, !reportedBefore);
    reportedBefore = true;
  }
  const unsigned finalTotal = pace.wakes.empty() ? 0 : pace.wakes.back().total;
  const auto remainder = count.takeRemainder(finalTotal);
  ASSERT_EQ(remainder.has_value(), pace.remainder.has_value());
  if (remainder) {
    EXPECT_EQ(remainder->newEvents, *pace.remainder);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Paces, RateLimitedCountTest,
    ::testing::Values(
        PaceCase{"NothingHappens", {{1s, 0, std::nullopt}, {10s, 0, std::nullopt}}, std::nullopt},
        // A 32-frame period at 48 kHz: 1500 cycles a second, every second.
        PaceCase{"SteadyStream",
                 {{1s, 1500, 1500u},
                  {2s, 3000, std::nullopt},
                  {5s, 7500, std::nullopt},
                  {6s, 9000, 7500u},
                  {7s, 10500, std::nullopt}},
                 1500u},
        // Stops within the interval: the rest waits for the next one, even
        // when nothing new comes.
        PaceCase{"StopsBetweenReports", {{1s, 10, 10u}, {2s, 30, std::nullopt}, {6s, 30, 20u}}, std::nullopt},
        // Exactly one interval after the last report is late enough.
        PaceCase{"IntervalBoundary", {{0s, 1, 1u}, {5s - 1ms, 2, std::nullopt}, {5s, 3, 2u}}, std::nullopt},
        // A later episode after a long quiet is reported at once.
        PaceCase{"SecondEpisode", {{1s, 5, 5u}, {60s, 5, std::nullopt}, {61s, 9, 4u}}, std::nullopt},
        // The callback's counter wraps after 2^32 cycles.
        PaceCase{"CounterWraps", {{1s, 0xFFFFFFF0u, 0xFFFFFFF0u}, {7s, 0x10u, 0x20u}}, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vornix
