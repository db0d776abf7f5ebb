/*
 * Fills a packet from a parsed datagram and reads its CSRC list, giving 0 for an index outside it.
 */
#include "rtp_packet.h"

#include <cstring>

#include "byte_order.h"

namespace vornix::rtp {

uint32_t RTPPacket::GetCSRC(int index) const {
  if (index < 0 || index >= header_.csrcCount) return 0;
  return readBigEndian32(bytes_.data() + header_.csrcOffset + static_cast<size_t>(index) * 4);
}

void RTPPacket::assign(std::span<const uint8_t> datagram, const RtpHeaderView& header, const RTPTime& receiveTime,
                       const RTPTime& arrivalTime) {
  // The buffer only grows, so a recycled packet may hold stale bytes past length_.
  if (bytes_.size() < datagram.size()) bytes_.resize(datagram.size());
  std::memcpy(bytes_.data(), datagram.data(), datagram.size());
  length_ = datagram.size();
  header_ = header;
  extendedSequenceNumber_ = header.sequenceNumber;
  receiveTime_ = receiveTime;
  arrivalTime_ = arrivalTime;
  next_ = nullptr;
}

}  // namespace vornix::rtp
