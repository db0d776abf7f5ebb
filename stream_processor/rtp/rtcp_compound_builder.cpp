/*
 * Serialises one report, a source description carrying the CNAME and, when asked, a BYE into the
 * caller's buffer as a single datagram. Every size is computed up front, so the buffer is checked
 * once and stays untouched when it is too small. A write pointer then advances by those same
 * sizes, which must therefore match what is written.
 */
#include "rtcp_compound_builder.h"

#include <algorithm>
#include <cstring>

#include "byte_order.h"

namespace vornix::rtp {
namespace {

// Rounds up to a multiple of four: 13 gives 16, while 16 stays 16.
size_t padToWord(size_t bytes) { return (bytes + 3) & ~size_t{3}; }

void writeCommonHeader(uint8_t* at, uint8_t count, uint8_t packetType, size_t packetBytes) {
  at[0] = static_cast<uint8_t>(0x80 | count);
  at[1] = packetType;
  // The length field holds 32-bit words minus one, so a 32-byte report stores 7.
  writeBigEndian16(at + 2, static_cast<uint16_t>(packetBytes / 4 - 1));
}

void writeReportBlock(uint8_t* at, const RtcpReportBlock& block) {
  writeBigEndian32(at, block.ssrc);
  at[4] = block.fractionLost;
  // The wire field is a signed 24-bit number; without the clamp, a larger count would lose its top
  // bits and could change sign. -1 goes out as FF FF FF.
  int32_t lost = std::clamp(block.cumulativeLost, -0x800000, 0x7FFFFF);
  const auto lost24 = static_cast<uint32_t>(lost) & 0xFFFFFF;
  at[5] = static_cast<uint8_t>(lost24 >> 16);
  at[6] = static_cast<uint8_t>(lost24 >> 8);
  at[7] = static_cast<uint8_t>(lost24);
  writeBigEndian32(at + 8, block.extendedHighestSequence);
  writeBigEndian32(at + 12, block.jitter);
  writeBigEndian32(at + 16, block.lastSenderReport);
  writeBigEndian32(at + 20, block.delaySinceLastSenderReport);
}

}  // namespace

size_t buildRtcpCompound(const RtcpCompoundContent& content, std::span<uint8_t> buffer) {
  // The header's count has five bits; a 32nd block would spill into the padding flag.
  const size_t blockCount = std::min(content.blocks.size(), kMaxReportBlocksPerPacket);
  const std::string_view cname = content.cname.substr(0, 255);
  const std::string_view reason = content.byeReason.substr(0, 255);

  const size_t reportBytes = 8 + (content.senderInfo ? 20 : 0) + blockCount * 24;
  // SSRC, CNAME item, at least one terminating zero, padded to a word.
  const size_t sdesBytes = 4 + padToWord(4 + 2 + cname.size() + 1);
  // An empty reason omits its length byte too, leaving 8 bytes; a four-byte reason gives 8 + 8 =
  // 16.
  const size_t byeBytes = content.bye ? 8 + (reason.empty() ? 0 : padToWord(1 + reason.size())) : 0;
  const size_t totalBytes = reportBytes + sdesBytes + byeBytes;
  if (totalBytes > buffer.size()) return 0;
  // Terminators and padding are never written separately; they are the bytes left zero here.
  std::memset(buffer.data(), 0, totalBytes);

  uint8_t* at = buffer.data();
  writeCommonHeader(at, static_cast<uint8_t>(blockCount),
                    content.senderInfo ? kRtcpSenderReport : kRtcpReceiverReport, reportBytes);
  writeBigEndian32(at + 4, content.ssrc);
  size_t offset = 8;
  if (const auto& info = content.senderInfo) {
    writeBigEndian32(at + 8, info->ntpSeconds);
    writeBigEndian32(at + 12, info->ntpFraction);
    writeBigEndian32(at + 16, info->rtpTimestamp);
    writeBigEndian32(at + 20, info->packetCount);
    writeBigEndian32(at + 24, info->octetCount);
    offset += 20;
  }
  for (size_t i = 0; i < blockCount; ++i, offset += 24) writeReportBlock(at + offset, content.blocks[i]);
  at += reportBytes;

  writeCommonHeader(at, 1, kRtcpSourceDescription, sdesBytes);
  writeBigEndian32(at + 4, content.ssrc);
  at[8] = kSdesCname;
  at[9] = static_cast<uint8_t>(cname.size());
  if (!cname.empty()) std::memcpy(at + 10, cname.data(), cname.size());
  at += sdesBytes;

  if (content.bye) {
    writeCommonHeader(at, 1, kRtcpBye, byeBytes);
    writeBigEndian32(at + 4, content.ssrc);
    if (!reason.empty()) {
      at[8] = static_cast<uint8_t>(reason.size());
      std::memcpy(at + 9, reason.data(), reason.size());
    }
  }
  return totalBytes;
}

}  // namespace vornix::rtp
