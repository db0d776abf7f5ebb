/*
 * Turns a running total into reports of what is new, paced by take() or unpaced by
 * takeRemainder(), both advancing the mark through record().
 */
#include "jack_processor/rate_limited_count.h"

namespace vornix {

std::optional<RateLimitedCount::Report> RateLimitedCount::take(unsigned total, Clock::time_point now) {
  if (total == reportedTotal_) return std::nullopt;
  if (lastReport_ && now - *lastReport_ < interval_) return std::nullopt;
  lastReport_ = now;
  return record(total);
}

std::optional<RateLimitedCount::Report> RateLimitedCount::takeRemainder(unsigned total) {
  if (total == reportedTotal_) return std::nullopt;
  return record(total);
}

RateLimitedCount::Report RateLimitedCount::record(unsigned total) {
  // Unsigned subtraction survives a wrap: with 32 bits, 4294967290 reported and a total of 4 give
  // 10.
  const Report report{total - reportedTotal_, !reportedBefore_};
  reportedTotal_ = total;
  reportedBefore_ = true;
  return report;
}

}  // namespace vornix
