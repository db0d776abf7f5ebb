/*
 * Stores time as a double of seconds since 1970 and converts it to and from NTP, whole seconds and
 * microseconds.
 */
#include "rtp_time.h"

#include <cerrno>
#include <cmath>
#include <ctime>

namespace vornix::rtp {
namespace {

constexpr double kNtpEpochOffsetSeconds = 2208988800.0;  // 1900-01-01 to 1970-01-01
constexpr double kTwoPow32 = 4294967296.0;

double clockSeconds(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Fixed once so that the monotonic clock reads as wall-clock time.
double wallClockOffset() {
  static const double offset = clockSeconds(CLOCK_REALTIME) - clockSeconds(CLOCK_MONOTONIC);
  return offset;
}

}  // namespace

RTPTime::RTPTime(RTPNTPTime ntp)
    : seconds_(static_cast<double>(ntp.GetMSW()) - kNtpEpochOffsetSeconds +
               static_cast<double>(ntp.GetLSW()) / kTwoPow32) {}

RTPTime RTPTime::CurrentTime() {
  const double offset = wallClockOffset();
  return RTPTime(clockSeconds(CLOCK_MONOTONIC) + offset);
}

void RTPTime::Wait(const RTPTime& span) {
  if (span.seconds_ <= 0.0) return;
  timespec request{};
  request.tv_sec = static_cast<time_t>(span.seconds_);
  request.tv_nsec = static_cast<long>((span.seconds_ - static_cast<double>(request.tv_sec)) * 1e9);
  // A signal ends the sleep early; nanosleep then leaves the remaining time in request, and the
  // loop sleeps that.
  while (nanosleep(&request, &request) != 0 && errno == EINTR) {
  }
}

// Rounds down, not towards zero, so that GetMicroSeconds is never negative: -0.25 s reads as -1 s
// and 750000 us.
int64_t RTPTime::GetSeconds() const { return static_cast<int64_t>(std::floor(seconds_)); }

uint32_t RTPTime::GetMicroSeconds() const {
  const double fraction = seconds_ - std::floor(seconds_);
  const auto micro = static_cast<uint32_t>(fraction * 1e6);
  return micro > 999999 ? 999999 : micro;
}

RTPNTPTime RTPTime::GetNTPTime() const {
  const double ntp = seconds_ + kNtpEpochOffsetSeconds;
  const double whole = std::floor(ntp);
  // The 64-bit step makes seconds past 2^32 wrap into the next NTP era instead of overflowing the
  // cast. A fraction of 0.5 becomes 2147483648.
  return RTPNTPTime(static_cast<uint32_t>(static_cast<uint64_t>(whole)),
                    static_cast<uint32_t>((ntp - whole) * kTwoPow32));
}

}  // namespace vornix::rtp
