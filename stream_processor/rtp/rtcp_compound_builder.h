#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "rtcp_compound_parser.h"

namespace vornix::rtp {

struct RtcpSenderInfo {
  uint32_t ntpSeconds = 0;
  uint32_t ntpFraction = 0;
  uint32_t rtpTimestamp = 0;
  uint32_t packetCount = 0;
  uint32_t octetCount = 0;
};

// What one RTCP compound packet of this session says.
struct RtcpCompoundContent {
  uint32_t ssrc = 0;
  std::optional<RtcpSenderInfo> senderInfo;  // SR when set, RR otherwise
  std::span<const RtcpReportBlock> blocks;   // at most 31 are written
  std::string_view cname;                    // at most 255 bytes are written
  bool bye = false;
  std::string_view byeReason;                // at most 255 bytes are written
};

inline constexpr size_t kMaxReportBlocksPerPacket = 31;

// Writes SR or RR, then SDES with the CNAME, then BYE when asked (RFC 3550
// section 6.1 order) into the buffer. Returns the bytes written, or 0 when the
// buffer is too small.
size_t buildRtcpCompound(const RtcpCompoundContent& content, std::span<uint8_t> buffer);

}  // namespace vornix::rtp
