#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "rtp_errors.h"
#include "rtp_time.h"

namespace vornix::rtp {

// Scope for the probation choices of new sources (RFC 3550 appendix A.1).
struct RTPSources {
  enum ProbationType {
    NoProbation,       // packets of a new source are accepted from its first one
    ProbationDiscard,  // packets are dropped until two arrive in sequence
    ProbationStore,    // the latest packet is held and delivered, before the
                       // one that validates, once two arrive in sequence
    ProbationDeliver,  // packets are delivered from the first one, but the
                       // source is valid (a member, kept) only after two in
                       // sequence; nothing is queued before
  };
};

// Session-wide settings handed to RTPSession::Create.
class RTPSessionParams {
 public:
  // The session runs no thread of its own: this request is always answered
  // with ERR_RTP_NOTHREADSUPPORT and the user polls the session.
  int SetUsePollThread(bool) { return ERR_RTP_NOTHREADSUPPORT; }
  bool IsUsingPollThread() const { return false; }

  // Seconds per RTP timestamp unit of what this session sends (1/48000 for
  // 48 kHz audio); also the clock used for the receivers' jitter. Required.
  void SetOwnTimestampUnit(double secondsPerUnit) { ownTimestampUnit_ = secondsPerUnit; }
  double GetOwnTimestampUnit() const { return ownTimestampUnit_; }

  // Largest RTP or RTCP datagram sent or accepted, headers included.
  void SetMaximumPacketSize(size_t bytes) { maximumPacketSize_ = bytes; }
  size_t GetMaximumPacketSize() const { return maximumPacketSize_; }

  void SetProbationType(RTPSources::ProbationType type) { probationType_ = type; }
  RTPSources::ProbationType GetProbationType() const { return probationType_; }

  // Off: received RTP packets go to OnRTPPacket only and are not kept for
  // GetNextPacket, for users that never read them there (a sender whose
  // port receives strays, or a user that handles everything in the
  // callback).
  void SetQueueReceivedPackets(bool queue) { queueReceivedPackets_ = queue; }
  bool QueueReceivedPackets() const { return queueReceivedPackets_; }

  // Own packets come back on a multicast group joined with loop on; they are
  // dropped unless accepted here.
  void SetAcceptOwnPackets(bool accept) { acceptOwnPackets_ = accept; }
  bool AcceptOwnPackets() const { return acceptOwnPackets_; }

  // RTCP bandwidth rules of RFC 3550 section 6.2 and 6.3.
  void SetSessionBandwidth(double bytesPerSecond) { sessionBandwidth_ = bytesPerSecond; }
  double GetSessionBandwidth() const { return sessionBandwidth_; }
  void SetControlTrafficFraction(double fraction) { controlFraction_ = fraction; }
  double GetControlTrafficFraction() const { return controlFraction_; }
  void SetSenderControlBandwidthFraction(double fraction) { senderControlFraction_ = fraction; }
  double GetSenderControlBandwidthFraction() const { return senderControlFraction_; }
  void SetMinimumRTCPTransmissionInterval(const RTPTime& interval) { minimumRtcpInterval_ = interval; }
  RTPTime GetMinimumRTCPTransmissionInterval() const { return minimumRtcpInterval_; }
  void SetUseHalfRTCPIntervalAtStartup(bool half) { halfIntervalAtStartup_ = half; }
  bool GetUseHalfRTCPIntervalAtStartup() const { return halfIntervalAtStartup_; }

  // A source silent for this many deterministic RTCP intervals is removed;
  // one that sent BYE is removed this many intervals after it.
  void SetSourceTimeoutMultiplier(double multiplier) { sourceTimeoutMultiplier_ = multiplier; }
  double GetSourceTimeoutMultiplier() const { return sourceTimeoutMultiplier_; }
  void SetBYETimeoutMultiplier(double multiplier) { byeTimeoutMultiplier_ = multiplier; }
  double GetBYETimeoutMultiplier() const { return byeTimeoutMultiplier_; }

  // Empty: "user@host" of the running process.
  void SetCNAME(std::string cname) { cname_ = std::move(cname); }
  const std::string& GetCNAME() const { return cname_; }

  // For tests and fixed set-ups; otherwise the SSRC is random.
  void SetUsePredefinedSSRC(bool use) { usePredefinedSsrc_ = use; }
  void SetPredefinedSSRC(uint32_t ssrc) { predefinedSsrc_ = ssrc; }
  bool GetUsePredefinedSSRC() const { return usePredefinedSsrc_; }
  uint32_t GetPredefinedSSRC() const { return predefinedSsrc_; }

 private:
  double ownTimestampUnit_ = -1.0;
  size_t maximumPacketSize_ = 1400;
  RTPSources::ProbationType probationType_ = RTPSources::ProbationStore;
  bool queueReceivedPackets_ = true;
  bool acceptOwnPackets_ = false;
  double sessionBandwidth_ = 10000.0;
  double controlFraction_ = 0.05;
  double senderControlFraction_ = 0.25;
  RTPTime minimumRtcpInterval_{5.0};
  bool halfIntervalAtStartup_ = true;
  double sourceTimeoutMultiplier_ = 5.0;
  double byeTimeoutMultiplier_ = 1.0;
  std::string cname_;
  bool usePredefinedSsrc_ = false;
  uint32_t predefinedSsrc_ = 0;
};

}  // namespace vornix::rtp
