#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace vornix::rtp {

inline constexpr size_t kRtpFixedHeaderBytes = 12;
inline constexpr uint8_t kRtpVersion = 2;

// Where the parts of one RTP datagram lie (RFC 3550 section 5.1); offsets are
// into the datagram that was parsed.
struct RtpHeaderView {
  bool marker = false;
  uint8_t payloadType = 0;
  uint16_t sequenceNumber = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
  uint8_t csrcCount = 0;
  size_t csrcOffset = kRtpFixedHeaderBytes;
  bool hasExtension = false;
  uint16_t extensionId = 0;
  size_t extensionOffset = 0;  // first byte after the 4-byte extension header
  size_t extensionBytes = 0;
  size_t payloadOffset = 0;
  size_t payloadBytes = 0;
  size_t paddingBytes = 0;
};

// Parses one datagram as RTP. Returns nothing when it is not a well-formed
// RTP packet: shorter than the fixed header, version other than 2, a CSRC
// list, extension or padding count running past the end, or a payload type
// in 72..76, whose marker-bit form collides with the RTCP packet types
// 200..204. Pure function over the bytes; never reads outside the span.
std::optional<RtpHeaderView> parseRtpHeader(std::span<const uint8_t> datagram);

// True when the second byte marks an RTCP packet (types 192..223) on a port
// that carries RTP and RTCP together.
bool looksLikeRtcp(std::span<const uint8_t> datagram);

}  // namespace vornix::rtp
