#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>

#include "rtcp_compound_parser.h"
#include "rtp_address.h"
#include "rtp_packet.h"
#include "rtp_time.h"

namespace vornix::rtp {

// The DLSR field of a report block (RFC 3550 section 6.4.1) for a sender
// report received `seconds` ago: 1/65536 s units, 0 for none or a negative
// delay, saturated where 32 bits end.
uint32_t delaySinceLastSenderReportUnits(double seconds);

// What the session knows of one remote synchronisation source: its
// addresses, its reception statistics (RFC 3550 appendix A.1, A.3, A.8), its
// last sender report, its BYE, and the packets received from it that the user
// has not yet taken with RTPSession::GetNextPacket.
class RTPSourceData {
 public:
  RTPSourceData(uint32_t ssrc, const RTPTime& firstHeard)
      : ssrc_(ssrc), firstHeardTime_(firstHeard), lastHeardTime_(firstHeard) {}
  RTPSourceData(const RTPSourceData&) = delete;
  RTPSourceData& operator=(const RTPSourceData&) = delete;

  uint32_t GetSSRC() const { return ssrc_; }
  bool IsValidated() const { return validated_; }
  // Sent RTP within the last two report intervals.
  bool IsSender() const { return isSender_; }
  bool ReceivedBYE() const { return receivedBye_; }
  // The reason text of its BYE (not zero-terminated); null when none.
  const uint8_t* GetBYEReason(size_t* length) const;
  RTPTime GetBYETime() const { return byeTime_; }
  // Where its BYE came from, which need not be where its packets come from:
  // RTCP carries no proof of who sent it. Null when no BYE was received.
  const RTPAddress* GetBYEAddress() const { return byeAddress_ ? &*byeAddress_ : nullptr; }
  // Where its RTP and RTCP come from; null until such a packet arrived.
  const RTPAddress* GetRTPDataAddress() const { return rtpAddress_ ? &*rtpAddress_ : nullptr; }
  const RTPAddress* GetRTCPDataAddress() const { return rtcpAddress_ ? &*rtcpAddress_ : nullptr; }
  // Its SDES CNAME (not zero-terminated); null when none was received.
  const uint8_t* SDES_GetCNAME(size_t* length) const;

  uint32_t INF_GetNumPacketsReceived() const { return packetsReceived_; }
  uint32_t INF_GetExtendedHighestSequenceNumber() const { return cycles_ + maxSequence_; }
  int32_t INF_GetNumPacketsLost() const;
  // Interarrival jitter in timestamp units of the session's own clock.
  uint32_t INF_GetJitter() const { return static_cast<uint32_t>(jitter_); }
  RTPTime INF_GetLastRTPPacketTime() const { return lastRtpTime_; }
  RTPTime INF_GetLastHeardTime() const { return lastHeardTime_; }
  RTPTime INF_GetFirstHeardTime() const { return firstHeardTime_; }

  bool SR_HasInfo() const { return hasSenderReport_; }
  RTPNTPTime SR_GetNTPTimestamp() const { return RTPNTPTime(srNtpSeconds_, srNtpFraction_); }
  uint32_t SR_GetRTPTimestamp() const { return srRtpTimestamp_; }
  uint32_t SR_GetPacketCount() const { return srPacketCount_; }
  uint32_t SR_GetByteCount() const { return srOctetCount_; }

  size_t GetQueuedPacketCount() const { return queuedPackets_; }

 private:
  friend class RTPSession;
  friend class RtpSourceTable;

  static constexpr uint32_t kMinSequential = 2;

  // Feeds one RTP packet into the statistics. Returns whether the source is
  // validated (always when probation is off).
  bool onRtpPacket(const RTPPacket& packet, const RTPIPv4Address& sender, bool useProbation, double timestampUnit);
  void onSenderReport(const RtcpReport& report, const RTPTime& receiveTime);
  // RTCP alone does not validate a source; its CNAME does (RFC 3550 section
  // 6.2.1), in setCname.
  void onRtcpHeard(const RTPIPv4Address& sender, const RTPTime& receiveTime);
  void onBye(std::span<const uint8_t> reason, const RTPIPv4Address& sender, const RTPTime& receiveTime);
  void setCname(std::span<const uint8_t> cname);
  // Builds the report block about this source and moves the interval marks.
  RtcpReportBlock makeReportBlock(const RTPTime& now);

  void initSequence(uint16_t sequence);
  bool updateSequence(uint16_t sequence);

  // Starts over as a new source, keeping the string storage, so that a table
  // that reuses its entries allocates nothing.
  void reuse(uint32_t ssrc, const RTPTime& firstHeard);

  void pushPacket(RTPPacket* packet);
  RTPPacket* popPacket();

  uint32_t ssrc_;
  bool validated_ = false;
  bool isSender_ = false;
  bool heardRtpSinceReport_ = false;
  bool receivedBye_ = false;
  std::string byeReason_;
  RTPTime byeTime_;
  std::optional<RTPIPv4Address> byeAddress_;
  std::optional<RTPIPv4Address> rtpAddress_;
  std::optional<RTPIPv4Address> rtcpAddress_;
  std::string cname_;
  bool hasCname_ = false;
  RTPTime firstHeardTime_;
  RTPTime lastHeardTime_;
  RTPTime lastRtpTime_;

  // Sequence state of RFC 3550 appendix A.1.
  bool sequenceStarted_ = false;
  uint16_t maxSequence_ = 0;
  uint32_t cycles_ = 0;
  uint32_t baseSequence_ = 0;
  uint32_t badSequence_ = 0;
  uint32_t probation_ = kMinSequential;
  uint32_t packetsReceived_ = 0;
  uint32_t expectedPrior_ = 0;
  uint32_t receivedPrior_ = 0;
  bool hasTransit_ = false;
  uint32_t lastTransit_ = 0;
  double jitter_ = 0.0;

  bool hasSenderReport_ = false;
  uint32_t srNtpSeconds_ = 0;
  uint32_t srNtpFraction_ = 0;
  uint32_t srRtpTimestamp_ = 0;
  uint32_t srPacketCount_ = 0;
  uint32_t srOctetCount_ = 0;
  RTPTime srReceiveTime_;

  // Its places in the source table's orders (RtpSourceTable).
  std::list<RTPSourceData*>::iterator probationPosition_;
  std::list<RTPSourceData*>::iterator orderPosition_;

  RTPPacket* queueHead_ = nullptr;
  RTPPacket* queueTail_ = nullptr;
  size_t queuedPackets_ = 0;
};

}  // namespace vornix::rtp
