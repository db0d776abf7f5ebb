#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vornix::rtp {

inline constexpr uint8_t kRtcpSenderReport = 200;
inline constexpr uint8_t kRtcpReceiverReport = 201;
inline constexpr uint8_t kRtcpSourceDescription = 202;
inline constexpr uint8_t kRtcpBye = 203;
inline constexpr uint8_t kRtcpApplication = 204;
inline constexpr uint8_t kSdesCname = 1;

// One reception report block (RFC 3550 section 6.4.1).
struct RtcpReportBlock {
  uint32_t ssrc = 0;
  uint8_t fractionLost = 0;
  int32_t cumulativeLost = 0;  // 24-bit signed on the wire
  uint32_t extendedHighestSequence = 0;
  uint32_t jitter = 0;
  uint32_t lastSenderReport = 0;
  uint32_t delaySinceLastSenderReport = 0;
};

// A sender or receiver report; senderInfo fields are only set for an SR.
struct RtcpReport {
  uint32_t senderSsrc = 0;
  bool isSenderReport = false;
  uint32_t ntpSeconds = 0;
  uint32_t ntpFraction = 0;
  uint32_t rtpTimestamp = 0;
  uint32_t senderPacketCount = 0;
  uint32_t senderOctetCount = 0;
  std::vector<RtcpReportBlock> blocks;
};

struct RtcpSdesItem {
  uint32_t ssrc = 0;
  uint8_t type = 0;
  std::span<const uint8_t> text;  // points into the parsed datagram
};

struct RtcpByePacket {
  std::vector<uint32_t> ssrcs;
  std::span<const uint8_t> reason;  // points into the parsed datagram
};

struct RtcpCompound {
  std::vector<RtcpReport> reports;
  std::vector<RtcpSdesItem> sdesItems;
  std::vector<RtcpByePacket> byes;
  size_t otherPackets = 0;  // APP and unknown types, skipped
};

// Parses one datagram as an RTCP compound packet (RFC 3550 section 6.1).
// The whole datagram is refused when any part is malformed: a version other
// than 2, a length field running past the end or leaving bytes over, padding
// on any but the last packet or larger than its packet, report or SSRC counts
// that do not fit, SDES items past their packet. Pure function; the spans in
// the result point into the datagram.
std::optional<RtcpCompound> parseRtcpCompound(std::span<const uint8_t> datagram);
// The same into `out`, whose storage is reused, so that a stream of
// compounds without report blocks or BYE allocates nothing once warm. False
// when the datagram is refused (`out` is then unspecified).
bool parseRtcpCompound(std::span<const uint8_t> datagram, RtcpCompound& out);

}  // namespace vornix::rtp
