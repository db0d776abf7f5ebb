/*
 * Works out how long to wait between RTCP reports and keeps the schedule they follow. A
 * deterministic interval is derived from membership and bandwidth, then randomised, and RtcpTimer
 * counts it from the last report. After reconsider returns true the caller must call reportSent,
 * since only that moves the schedule on.
 */
#include "rtcp_timer.h"

#include <algorithm>
#include <numbers>

namespace vornix::rtp {
namespace {

// e - 3/2 (RFC 3550 section 6.3.1).
constexpr double kReconsiderationCompensation = std::numbers::e - 1.5;

}  // namespace

double rtcpDeterministicInterval(const RtcpIntervalInputs& inputs, bool forTimeouts) {
  double minimum = inputs.minimumInterval;
  if (!forTimeouts && inputs.initial && inputs.halfMinimumAtStartup) minimum /= 2.0;
  double bandwidth = inputs.rtcpBandwidth;
  double participants = inputs.members;
  // Senders share a quarter of the bandwidth when they are a quarter of the
  // members or fewer; receivers share the rest.
  if (inputs.senders <= inputs.members * inputs.senderFraction) {
    // With 100 members, 10 senders, 500 bytes/s and 100-byte packets, a sender gets 100 * 10 / 125
    // = 8 s and a receiver 100 * 90 / 375 = 24 s.
    if (inputs.weSent) {
      bandwidth *= inputs.senderFraction;
      participants = inputs.senders;
    } else {
      bandwidth *= 1.0 - inputs.senderFraction;
      participants = inputs.members - inputs.senders;
    }
  }
  const double interval = bandwidth > 0.0 ? inputs.averageRtcpBytes * participants / bandwidth : minimum;
  return std::max(interval, minimum);
}

double rtcpRandomisedInterval(double deterministic, double unitRandom) {
  return deterministic * (0.5 + unitRandom) / kReconsiderationCompensation;
}

void RtcpTimer::start(double now, double interval, double members) {
  last_ = now;
  next_ = now + interval;
  previousMembers_ = members;
}

bool RtcpTimer::reconsider(double now, double interval, double members) {
  previousMembers_ = members;
  const double reconsidered = last_ + interval;
  if (reconsidered <= now) return true;
  next_ = reconsidered;
  return false;
}

void RtcpTimer::reportSent(double now, double nextInterval, double members) {
  last_ = now;
  next_ = now + nextInterval;
  previousMembers_ = members;
}

void RtcpTimer::membersLeft(double now, double members) {
  if (!(members < previousMembers_) || previousMembers_ <= 0.0) return;
  const double ratio = members / previousMembers_;
  // Going from 10 members to 5 at time 100, with last 95 and next 105, gives next 102.5 and last
  // 97.5.
  next_ = now + ratio * (next_ - now);
  last_ = now - ratio * (now - last_);
  previousMembers_ = members;
}

}  // namespace vornix::rtp
