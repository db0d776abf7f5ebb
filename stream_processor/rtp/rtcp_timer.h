#pragma once

namespace vornix::rtp {

// What the RTCP interval of RFC 3550 section 6.3.1 depends on.
struct RtcpIntervalInputs {
  double members = 1.0;           // this participant included
  double senders = 0.0;           // this participant included when it sent
  bool weSent = false;
  double rtcpBandwidth = 500.0;   // bytes per second for all RTCP of the session
  double senderFraction = 0.25;   // share of the RTCP bandwidth kept for senders
  double averageRtcpBytes = 0.0;  // UDP and IP headers included
  double minimumInterval = 5.0;   // seconds
  bool initial = false;           // no report sent yet
  bool halfMinimumAtStartup = true;
};

// The interval before randomisation (appendix A.7's rtcp_interval without its
// last two steps); with `forTimeouts` the minimum is never halved, as section
// 6.3.5 asks for the deterministic interval used for time-outs.
double rtcpDeterministicInterval(const RtcpIntervalInputs& inputs, bool forTimeouts = false);

// The randomised interval: uniform over [0.5, 1.5] times the deterministic
// one, divided by e - 3/2. The division compensates exactly for the timer
// reconsideration of RtcpTimer, which on its own lengthens the mean interval
// by that factor. `unitRandom` lies in [0, 1).
double rtcpRandomisedInterval(double deterministic, double unitRandom);

// The report timer of RFC 3550 appendix A.7: the time of the last report
// (tp), the next scheduled one (tn) and the membership at the last report
// (pmembers), with forward reconsideration when the timer expires and
// reverse reconsideration when members leave (section 6.3.4). Times are in
// seconds on any monotonic scale.
class RtcpTimer {
 public:
  // A new session: nothing sent yet, the first report at now + interval.
  void start(double now, double interval, double members);

  double nextTime() const { return next_; }
  double lastTime() const { return last_; }
  bool due(double now) const { return now >= next_; }

  // The timer expired: `interval` is a fresh randomised interval for the
  // current membership. True when the report is to be sent now; otherwise
  // the timer has moved to the reconsidered time. Either way `members` is
  // remembered as the membership of this expiry.
  bool reconsider(double now, double interval, double members);
  // The report went out at `now`; the next one is due after nextInterval.
  void reportSent(double now, double nextInterval, double members);
  // The membership fell to `members` (BYE or time-out): the next and the
  // last report times are pulled towards now in proportion.
  void membersLeft(double now, double members);

 private:
  double last_ = 0.0;
  double next_ = 0.0;
  double previousMembers_ = 1.0;
};

}  // namespace vornix::rtp
