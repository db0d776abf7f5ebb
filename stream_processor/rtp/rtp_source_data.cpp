/*
 * Keeps the reception state of one remote source. Each RTP packet passes through onRtpPacket,
 * which lets updateSequence judge its number, updates the jitter and returns whether the source is
 * validated. makeReportBlock turns the same counters into a report block and starts a new
 * interval, so it changes state. pushPacket and popPacket form a separate first-in, first-out
 * queue linked through the packets themselves.
 */
#include "rtp_source_data.h"

#include <algorithm>
#include <cmath>
#include <memory>

namespace vornix::rtp {
namespace {

constexpr uint32_t kSequenceModulo = 1u << 16;
constexpr uint32_t kMaxDropout = 3000;
// With these limits a 16-bit distance of 0 to 2999 from the highest number is progress, 3000 to
// 65436 is a jump, and 65437 to 65535 is a packet up to 99 late.
constexpr uint32_t kMaxMisorder = 100;

}  // namespace

uint32_t delaySinceLastSenderReportUnits(double seconds) {
  // 1/65536 s units in 32 bits reach 18.2 hours; an older report saturates
  // the field instead of overflowing it.
  constexpr double kLargest = 4294967295.0;
  // The negated test also sends NaN to 0. A delay of 1.5 s gives 98304 units.
  if (!(seconds > 0.0)) return 0;
  const double units = seconds * 65536.0;
  return units >= kLargest ? 0xFFFFFFFFu : static_cast<uint32_t>(units);
}

const uint8_t* RTPSourceData::GetBYEReason(size_t* length) const {
  if (length) *length = byeReason_.size();
  return receivedBye_ ? reinterpret_cast<const uint8_t*>(byeReason_.data()) : nullptr;
}

const uint8_t* RTPSourceData::SDES_GetCNAME(size_t* length) const {
  if (length) *length = hasCname_ ? cname_.size() : 0;
  return hasCname_ ? reinterpret_cast<const uint8_t*>(cname_.data()) : nullptr;
}

int32_t RTPSourceData::INF_GetNumPacketsLost() const {
  if (!sequenceStarted_) return 0;
  // Base 65534, highest 1 and one wrap give 65536 + 1 - 65534 + 1 = 4 expected. Duplicates count
  // as received, so the result can be negative.
  const int64_t expected = int64_t{cycles_} + maxSequence_ - baseSequence_ + 1;
  return static_cast<int32_t>(expected - packetsReceived_);
}

// Leaves the received count at 0; each caller then counts the current packet itself.
void RTPSourceData::initSequence(uint16_t sequence) {
  baseSequence_ = sequence;
  maxSequence_ = sequence;
  badSequence_ = kSequenceModulo + 1;  // so that sequence == badSequence_ is false
  cycles_ = 0;
  packetsReceived_ = 0;
  receivedPrior_ = 0;
  expectedPrior_ = 0;
}

// RFC 3550 appendix A.1. Returns false while the source is on probation.
bool RTPSourceData::updateSequence(uint16_t sequence) {
  const auto delta = static_cast<uint16_t>(sequence - maxSequence_);
  if (probation_ > 0) {
    if (sequence == static_cast<uint16_t>(maxSequence_ + 1)) {
      --probation_;
      maxSequence_ = sequence;
      if (probation_ == 0) {
        initSequence(sequence);
        ++packetsReceived_;
        return true;
      }
    } else {
      // This packet is the first of a new run, so one fewer is still needed.
      probation_ = kMinSequential - 1;
      maxSequence_ = sequence;
    }
    return false;
  }
  if (delta < kMaxDropout) {
    // A small step forward to a lower number means the 16 bits wrapped. A duplicate has distance 0
    // and adds no cycle.
    if (sequence < maxSequence_) cycles_ += kSequenceModulo;
    maxSequence_ = sequence;
  } else if (delta <= kSequenceModulo - kMaxMisorder) {
    // A large jump: restart the statistics once two packets in a row agree.
    if (sequence == badSequence_) {
      initSequence(sequence);
    } else {
      badSequence_ = (uint32_t{sequence} + 1) & (kSequenceModulo - 1);
    }
  }
  ++packetsReceived_;
  return true;
}

bool RTPSourceData::onRtpPacket(const RTPPacket& packet, const RTPIPv4Address& sender, bool useProbation,
                                double timestampUnit) {
  const RTPTime& arrival = packet.GetReceiveTime();
  const uint16_t sequence = packet.GetSequenceNumber();
  if (!rtpAddress_) rtpAddress_.emplace(sender);
  if (!sequenceStarted_) {
    sequenceStarted_ = true;
    if (useProbation && !validated_) {
      // Pretends the previous number was seen, so this packet already counts as the first of the
      // run.
      maxSequence_ = static_cast<uint16_t>(sequence - 1);
      probation_ = kMinSequential;
      if (updateSequence(sequence)) validated_ = true;
    } else {
      initSequence(sequence);
      probation_ = 0;
      packetsReceived_ = 1;
      validated_ = true;
    }
  } else if (updateSequence(sequence)) {
    validated_ = true;
  }

  // Interarrival jitter (RFC 3550 appendix A.8) on the session's own clock.
  if (timestampUnit > 0.0) {
    // Reduced below 2^32 so that the cast is defined; the wrapping subtraction that follows needs
    // only the low 32 bits.
    const double arrivalUnits = std::fmod(arrival.GetDouble() / timestampUnit, 4294967296.0);
    const uint32_t transit = static_cast<uint32_t>(arrivalUnits) - packet.GetTimestamp();
    if (hasTransit_) {
      // Signed, so a wrap stays small: 0xFFFFFFFF to 1 is 2. A change of 160 moves a jitter of 0
      // to 10.
      const auto difference = static_cast<int32_t>(transit - lastTransit_);
      jitter_ += (std::fabs(static_cast<double>(difference)) - jitter_) / 16.0;
    }
    hasTransit_ = true;
    lastTransit_ = transit;
  }
  lastHeardTime_ = arrival;
  lastRtpTime_ = arrival;
  isSender_ = true;
  heardRtpSinceReport_ = true;
  return validated_;
}

void RTPSourceData::onRtcpHeard(const RTPIPv4Address& sender, const RTPTime& receiveTime) {
  if (!rtcpAddress_) rtcpAddress_.emplace(sender);
  lastHeardTime_ = receiveTime;
}

void RTPSourceData::onSenderReport(const RtcpReport& report, const RTPTime& receiveTime) {
  hasSenderReport_ = true;
  srNtpSeconds_ = report.ntpSeconds;
  srNtpFraction_ = report.ntpFraction;
  srRtpTimestamp_ = report.rtpTimestamp;
  srPacketCount_ = report.senderPacketCount;
  srOctetCount_ = report.senderOctetCount;
  srReceiveTime_ = receiveTime;
}

void RTPSourceData::onBye(std::span<const uint8_t> reason, const RTPIPv4Address& sender,
                          const RTPTime& receiveTime) {
  receivedBye_ = true;
  byeTime_ = receiveTime;
  byeAddress_.emplace(sender);
  byeReason_.assign(reason.begin(), reason.end());
}

void RTPSourceData::setCname(std::span<const uint8_t> cname) {
  cname_.assign(cname.begin(), cname.end());
  hasCname_ = true;
  validated_ = true;
}

RtcpReportBlock RTPSourceData::makeReportBlock(const RTPTime& now) {
  RtcpReportBlock block;
  block.ssrc = ssrc_;
  const uint32_t extendedMax = cycles_ + maxSequence_;
  const uint32_t expected = extendedMax - baseSequence_ + 1;
  block.cumulativeLost = static_cast<int32_t>(expected - packetsReceived_);
  const uint32_t expectedInterval = expected - expectedPrior_;
  const uint32_t receivedInterval = packetsReceived_ - receivedPrior_;
  expectedPrior_ = expected;
  receivedPrior_ = packetsReceived_;
  // Signed because duplicates can push received above expected. 100 expected and 95 received give
  // 5 * 256 / 100 = 12; a full loss gives 256, capped at 255.
  const auto lostInterval = static_cast<int64_t>(expectedInterval) - static_cast<int64_t>(receivedInterval);
  block.fractionLost = (expectedInterval == 0 || lostInterval <= 0)
                           ? 0
                           : static_cast<uint8_t>(std::min<int64_t>(255, (lostInterval << 8) / expectedInterval));
  block.extendedHighestSequence = extendedMax;
  block.jitter = static_cast<uint32_t>(jitter_);
  if (hasSenderReport_) {
    // The middle 32 bits of the NTP stamp: 0x12345678 and 0x9ABCDEF0 give 0x56789ABC.
    block.lastSenderReport = (srNtpSeconds_ << 16) | (srNtpFraction_ >> 16);
    block.delaySinceLastSenderReport = delaySinceLastSenderReportUnits((now - srReceiveTime_).GetDouble());
  }
  heardRtpSinceReport_ = false;
  return block;
}

// Rebuilds the object in place, so fields not saved here return to their initial values. The queue
// must be empty, since its packets would be dropped unreleased, and firstHeard must not refer to a
// field of this object.
void RTPSourceData::reuse(uint32_t ssrc, const RTPTime& firstHeard) {
  std::string cname = std::move(cname_);
  std::string byeReason = std::move(byeReason_);
  const auto probationPosition = probationPosition_;
  const auto orderPosition = orderPosition_;
  std::destroy_at(this);
  std::construct_at(this, ssrc, firstHeard);
  cname.clear();
  byeReason.clear();
  cname_ = std::move(cname);
  byeReason_ = std::move(byeReason);
  probationPosition_ = probationPosition;
  orderPosition_ = orderPosition;
}

void RTPSourceData::pushPacket(RTPPacket* packet) {
  packet->next_ = nullptr;
  if (queueTail_) {
    queueTail_->next_ = packet;
  } else {
    queueHead_ = packet;
  }
  queueTail_ = packet;
  ++queuedPackets_;
}

RTPPacket* RTPSourceData::popPacket() {
  RTPPacket* packet = queueHead_;
  if (!packet) return nullptr;
  queueHead_ = packet->next_;
  // Without this the next pushPacket would link behind a packet already handed out.
  if (!queueHead_) queueTail_ = nullptr;
  packet->next_ = nullptr;
  --queuedPackets_;
  return packet;
}

}  // namespace vornix::rtp
