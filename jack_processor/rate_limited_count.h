// A running count of events, reported at a pace a log can take: the first
// event at once, then at most one report per interval with the number of
// events since the report before.
#pragma once

#include <chrono>
#include <optional>

namespace vornix {

class RateLimitedCount {
 public:
  using Clock = std::chrono::steady_clock;

  struct Report {
    unsigned newEvents;  // since the report before (or since the start)
    bool first;          // nothing was reported before
  };

  explicit RateLimitedCount(Clock::duration interval) : interval_(interval) {}

  // `total` is the running count (it may wrap). A report when events are
  // still unreported and the last report is at least one interval old.
  std::optional<Report> take(unsigned total, Clock::time_point now);
  // What is still unreported, whatever the interval: for the end.
  std::optional<Report> takeRemainder(unsigned total);

 private:
  Report record(unsigned total);

  Clock::duration interval_;
  unsigned reportedTotal_ = 0;
  std::optional<Clock::time_point> lastReport_;
  bool reportedBefore_ = false;
};

}  // namespace vornix
