/*
 * Finds sources by SSRC in a map and also strings each one on lists whose front is the first to
 * go. A source starts on probation_ and rtcpOnly_, leaves the first when validated and moves from
 * the second to rtpSenders_ with its first RTP packet. When hasRoom() is false, a place must be
 * freed through evictionCandidate and remove before create can succeed. Each source stores its own
 * list positions, so moves need no search.
 */
#include "rtp_source_table.h"

namespace vornix::rtp {

RtpSourceTable::RtpSourceTable(size_t capacity, size_t probationCapacity)
    : capacity_(capacity), probationCapacity_(probationCapacity) {
  spareEntries_.reserve(kSpareEntries);
}

RTPSourceData* RtpSourceTable::find(uint32_t ssrc) {
  auto found = sources_.find(ssrc);
  return found == sources_.end() ? nullptr : found->second.get();
}

RtpSourceTable::iterator RtpSourceTable::evictionCandidate(const RTPTime& now) {
  // Checked first, because a full probation share blocks create even while the table has room.
  // With a share of 0 the list can be empty, and front() must not be called.
  if (probation_.size() >= probationCapacity_ && !probation_.empty())
    return sources_.find(probation_.front()->GetSSRC());
  if (sources_.size() < capacity_) return sources_.end();
  // Listeners and made-up report senders never keep a sender out.
  if (!rtcpOnly_.empty()) return sources_.find(rtcpOnly_.front()->GetSSRC());
  if (!rtpSenders_.empty()) {
    RTPSourceData* quietest = rtpSenders_.front();
    // The front is the longest silent, so if it stays the others do too: 1.9 s keeps it, 2.1 s
    // gives it up.
    if ((now - quietest->INF_GetLastRTPPacketTime()).GetDouble() > kQuietRtpSeconds)
      return sources_.find(quietest->GetSSRC());
  }
  return sources_.end();
}

RTPSourceData* RtpSourceTable::create(uint32_t ssrc, const RTPTime& firstHeard) {
  if (!hasRoom()) return nullptr;
  if (RTPSourceData* known = find(ssrc)) return known;
  RTPSourceData* source = nullptr;
  if (!spareEntries_.empty()) {
    Map::node_type entry = std::move(spareEntries_.back());
    spareEntries_.pop_back();
    // An extracted node lets its key be changed, and inserting it again allocates nothing.
    entry.key() = ssrc;
    entry.mapped()->reuse(ssrc, firstHeard);
    source = sources_.insert(std::move(entry)).position->second.get();
  } else {
    source = sources_.emplace(ssrc, std::make_unique<RTPSourceData>(ssrc, firstHeard)).first->second.get();
  }
  source->probationPosition_ = link(probation_, source);
  source->orderPosition_ = link(rtcpOnly_, source);
  return source;
}

void RtpSourceTable::remove(iterator where) {
  RTPSourceData& source = *where->second;
  // A validated source's probation position is stale: its link already went back to the spares and
  // may serve another source.
  if (!source.IsValidated()) unlink(probation_, source.probationPosition_);
  unlink(source.GetRTPDataAddress() ? rtpSenders_ : rtcpOnly_, source.orderPosition_);
  Map::node_type entry = sources_.extract(where);
  if (spareEntries_.size() < kSpareEntries) spareEntries_.push_back(std::move(entry));
}

void RtpSourceTable::clear() {
  probation_.clear();
  rtcpOnly_.clear();
  rtpSenders_.clear();
  spareLinks_.clear();
  spareEntries_.clear();
  sources_.clear();
}

bool RtpSourceTable::onRtpPacket(RTPSourceData& source, const RTPPacket& packet, const RTPIPv4Address& sender,
                                 bool useProbation, double timestampUnit) {
  // Both are read before the packet is fed in, since that call can change them and they tell which
  // lists hold the source.
  const bool wasValidated = source.IsValidated();
  const bool sentRtpBefore = source.GetRTPDataAddress() != nullptr;
  const bool validated = source.onRtpPacket(packet, sender, useProbation, timestampUnit);
  if (validated && !wasValidated) unlink(probation_, source.probationPosition_);
  if (sentRtpBefore) {
    moveToBack(rtpSenders_, source.orderPosition_);
  } else {
    // Straight from one order to the other, without a new link.
    rtpSenders_.splice(rtpSenders_.end(), rtcpOnly_, source.orderPosition_);
  }
  return validated;
}

void RtpSourceTable::onRtcpHeard(RTPSourceData& source, const RTPIPv4Address& sender, const RTPTime& receiveTime) {
  source.onRtcpHeard(sender, receiveTime);
  // RTCP does not refresh a source that has sent RTP, so it cannot hide that its RTP stopped.
  if (!source.GetRTPDataAddress()) moveToBack(rtcpOnly_, source.orderPosition_);
}

void RtpSourceTable::onCname(RTPSourceData& source, std::span<const uint8_t> cname) {
  // Must come before setCname, which sets the flag tested here.
  if (!source.IsValidated()) unlink(probation_, source.probationPosition_);
  source.setCname(cname);
}

RtpSourceTable::Order::iterator RtpSourceTable::link(Order& order, RTPSourceData* source) {
  if (spareLinks_.empty()) return order.insert(order.end(), source);
  order.splice(order.end(), spareLinks_, spareLinks_.begin());
  auto position = std::prev(order.end());
  *position = source;
  return position;
}

void RtpSourceTable::unlink(Order& order, Order::iterator position) {
  spareLinks_.splice(spareLinks_.end(), order, position);
}

void RtpSourceTable::moveToBack(Order& order, Order::iterator& position) {
  order.splice(order.end(), order, position);
  position = std::prev(order.end());
}

}  // namespace vornix::rtp
