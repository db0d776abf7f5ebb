#include "rtp_source_table.h"

namespace vornix::rtp {

RTPSourceData* RtpSourceTable::find(uint32_t ssrc) {
  auto found = sources_.find(ssrc);
  return found == sources_.end() ? nullptr : found->second.get();
}

RtpSourceTable::iterator RtpSourceTable::evictionCandidate(const RTPTime& now) {
  if (probation_.size() >= probationCapacity_ && !probation_.empty())
    return sources_.find(probation_.front()->GetSSRC());
  if (sources_.size() < capacity_) return sources_.end();
  // Listeners and made-up report senders never keep a sender out.
  if (!rtcpOnly_.empty()) return sources_.find(rtcpOnly_.front()->GetSSRC());
  if (!rtpSenders_.empty()) {
    RTPSourceData* quietest = rtpSenders_.front();
    if ((now - quietest->INF_GetLastRTPPacketTime()).GetDouble() > kQuietRtpSeconds)
      return sources_.find(quietest->GetSSRC());
  }
  return sources_.end();
}

RTPSourceData* RtpSourceTable::create(uint32_t ssrc, const RTPTime& firstHeard) {
  if (!hasRoom()) return nullptr;
  auto [where, inserted] = sources_.emplace(ssrc, nullptr);
  if (!inserted) return where->second.get();
  where->second = std::make_unique<RTPSourceData>(ssrc, firstHeard);
  RTPSourceData& source = *where->second;
  source.probationPosition_ = probation_.insert(probation_.end(), &source);
  source.orderPosition_ = rtcpOnly_.insert(rtcpOnly_.end(), &source);
  return &source;
}

void RtpSourceTable::remove(iterator where) {
  RTPSourceData& source = *where->second;
  if (!source.IsValidated()) probation_.erase(source.probationPosition_);
  (source.GetRTPDataAddress() ? rtpSenders_ : rtcpOnly_).erase(source.orderPosition_);
  sources_.erase(where);
}

void RtpSourceTable::clear() {
  probation_.clear();
  rtcpOnly_.clear();
  rtpSenders_.clear();
  sources_.clear();
}

bool RtpSourceTable::onRtpPacket(RTPSourceData& source, const RTPPacket& packet, const RTPIPv4Address& sender,
                                 bool useProbation, double timestampUnit) {
  const bool wasValidated = source.IsValidated();
  const bool sentRtpBefore = source.GetRTPDataAddress() != nullptr;
  const bool validated = source.onRtpPacket(packet, sender, useProbation, timestampUnit);
  if (validated && !wasValidated) probation_.erase(source.probationPosition_);
  if (sentRtpBefore) {
    moveToBack(rtpSenders_, source.orderPosition_);
  } else {
    rtcpOnly_.erase(source.orderPosition_);
    source.orderPosition_ = rtpSenders_.insert(rtpSenders_.end(), &source);
  }
  return validated;
}

void RtpSourceTable::onRtcpHeard(RTPSourceData& source, const RTPIPv4Address& sender, const RTPTime& receiveTime) {
  source.onRtcpHeard(sender, receiveTime);
  if (!source.GetRTPDataAddress()) moveToBack(rtcpOnly_, source.orderPosition_);
}

void RtpSourceTable::onCname(RTPSourceData& source, std::span<const uint8_t> cname) {
  if (!source.IsValidated()) probation_.erase(source.probationPosition_);
  source.setCname(cname);
}

void RtpSourceTable::moveToBack(Order& order, Order::iterator& position) {
  order.splice(order.end(), order, position);
  position = std::prev(order.end());
}

}  // namespace vornix::rtp
