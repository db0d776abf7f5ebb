#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "rtp_header_parser.h"
#include "rtp_time.h"

namespace vornix::rtp {

class RTPSession;

// One received RTP packet: a copy of the datagram and where its parts lie.
// Packets belong to the session that received them and are recycled by
// RTPSession::DeletePacket, so the receive path allocates nothing once warm;
// a packet must not be used after its session is destroyed. Each holds the
// size of its datagram, not the largest one possible.
class RTPPacket {
 public:
  explicit RTPPacket(size_t capacityBytes) : bytes_(capacityBytes) {}
  // A packet of its own, outside any session, from a datagram that
  // parseRtpHeader accepted as `header`.
  RTPPacket(std::span<const uint8_t> datagram, const RtpHeaderView& header, const RTPTime& receiveTime)
      : bytes_(datagram.size()) {
    assign(datagram, header, receiveTime, receiveTime);
  }
  RTPPacket(const RTPPacket&) = delete;
  RTPPacket& operator=(const RTPPacket&) = delete;

  uint8_t GetPayloadType() const { return header_.payloadType; }
  bool HasMarker() const { return header_.marker; }
  uint16_t GetSequenceNumber() const { return header_.sequenceNumber; }
  // The sequence number with the wrap-around count of its source on top.
  uint32_t GetExtendedSequenceNumber() const { return extendedSequenceNumber_; }
  uint32_t GetTimestamp() const { return header_.timestamp; }
  uint32_t GetSSRC() const { return header_.ssrc; }
  int GetCSRCCount() const { return header_.csrcCount; }
  uint32_t GetCSRC(int index) const;
  bool HasExtension() const { return header_.hasExtension; }
  uint16_t GetExtensionID() const { return header_.extensionId; }
  const uint8_t* GetExtensionData() const { return bytes_.data() + header_.extensionOffset; }
  size_t GetExtensionLength() const { return header_.extensionBytes; }
  const uint8_t* GetPayloadData() const { return bytes_.data() + header_.payloadOffset; }
  size_t GetPayloadLength() const { return header_.payloadBytes; }
  const uint8_t* GetPacketData() const { return bytes_.data(); }
  size_t GetPacketLength() const { return length_; }
  // When the datagram was read from the socket.
  const RTPTime& GetReceiveTime() const { return receiveTime_; }
  // When the datagram reached the socket (the system's stamp, on the clock of
  // the receive time; the receive time where the system gave none). Unlike
  // the receive time it is the packet's own, also in a batch read after a
  // stall, so gaps between packets show as they were on the wire.
  const RTPTime& GetArrivalTime() const { return arrivalTime_; }

 private:
  friend class RTPSession;
  friend class RTPSourceData;

  // Copies a datagram that parseRtpHeader accepted as `header`.
  void assign(std::span<const uint8_t> datagram, const RtpHeaderView& header, const RTPTime& receiveTime,
              const RTPTime& arrivalTime);

  std::vector<uint8_t> bytes_;
  size_t length_ = 0;
  RtpHeaderView header_;
  uint32_t extendedSequenceNumber_ = 0;
  RTPTime receiveTime_;
  RTPTime arrivalTime_;
  RTPPacket* next_ = nullptr;  // link in a source's queue or the free list
  size_t storeIndex_ = 0;      // place in the session's list of its packets
};

}  // namespace vornix::rtp
