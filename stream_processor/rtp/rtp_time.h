#pragma once

#include <cstdint>

namespace vornix::rtp {

// A 64-bit NTP time stamp (RFC 3550 section 4): seconds since 1900 in the
// most significant word, the binary fraction in the least significant one.
class RTPNTPTime {
 public:
  RTPNTPTime(uint32_t seconds, uint32_t fraction) : seconds_(seconds), fraction_(fraction) {}
  uint32_t GetMSW() const { return seconds_; }
  uint32_t GetLSW() const { return fraction_; }

 private:
  uint32_t seconds_;
  uint32_t fraction_;
};

// A point in time or a time span, in seconds. CurrentTime runs on the
// monotonic clock shifted by the wall-clock offset measured at its first use,
// so differences never jump with clock adjustments yet the values still map
// onto wall-clock (and NTP) time for RTCP sender reports.
class RTPTime {
 public:
  RTPTime() = default;
  explicit RTPTime(double seconds) : seconds_(seconds) {}
  RTPTime(int64_t seconds, uint32_t microseconds)
      : seconds_(static_cast<double>(seconds) + static_cast<double>(microseconds) * 1e-6) {}
  explicit RTPTime(RTPNTPTime ntp);

  static RTPTime CurrentTime();
  // Sleeps for the span (nothing for a negative or zero span).
  static void Wait(const RTPTime& span);

  int64_t GetSeconds() const;
  uint32_t GetMicroSeconds() const;
  double GetDouble() const { return seconds_; }
  RTPNTPTime GetNTPTime() const;

  RTPTime& operator-=(const RTPTime& other) { seconds_ -= other.seconds_; return *this; }
  RTPTime& operator+=(const RTPTime& other) { seconds_ += other.seconds_; return *this; }
  friend RTPTime operator-(RTPTime a, const RTPTime& b) { return a -= b; }
  friend RTPTime operator+(RTPTime a, const RTPTime& b) { return a += b; }
  friend bool operator<(const RTPTime& a, const RTPTime& b) { return a.seconds_ < b.seconds_; }
  friend bool operator>(const RTPTime& a, const RTPTime& b) { return a.seconds_ > b.seconds_; }
  friend bool operator<=(const RTPTime& a, const RTPTime& b) { return a.seconds_ <= b.seconds_; }
  friend bool operator>=(const RTPTime& a, const RTPTime& b) { return a.seconds_ >= b.seconds_; }

 private:
  double seconds_ = 0.0;
};

}  // namespace vornix::rtp
