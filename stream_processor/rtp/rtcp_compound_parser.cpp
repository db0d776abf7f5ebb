/*
 * Splits a datagram into its RTCP packets and collects reports, source description items and BYEs
 * in one compound. The outer loop checks each common header, cuts out the body and hands it to the
 * parser for its type, which does its own bounds checks before reading. One malformed packet
 * rejects the whole datagram.
 */
#include "rtcp_compound_parser.h"

#include "byte_order.h"

namespace vornix::rtp {
namespace {

constexpr size_t kCommonHeaderBytes = 4;
constexpr size_t kReportBlockBytes = 24;
constexpr size_t kSenderInfoBytes = 20;

RtcpReportBlock readReportBlock(const uint8_t* bytes) {
  RtcpReportBlock block;
  block.ssrc = readBigEndian32(bytes);
  block.fractionLost = bytes[4];
  uint32_t lost = (uint32_t{bytes[5]} << 16) | (uint32_t{bytes[6]} << 8) | bytes[7];
  if (lost & 0x800000) lost |= 0xFF000000;  // sign-extend the 24-bit count
  block.cumulativeLost = static_cast<int32_t>(lost);
  block.extendedHighestSequence = readBigEndian32(bytes + 8);
  block.jitter = readBigEndian32(bytes + 12);
  block.lastSenderReport = readBigEndian32(bytes + 16);
  block.delaySinceLastSenderReport = readBigEndian32(bytes + 20);
  return block;
}

// body: the packet after its 4-byte common header, padding removed.
bool parseReport(std::span<const uint8_t> body, uint8_t count, bool isSenderReport, RtcpCompound& out) {
  const size_t fixedBytes = 4 + (isSenderReport ? kSenderInfoBytes : 0);
  // A sender report with two blocks needs 4 + 20 + 48 = 72 bytes. Bytes beyond the blocks are
  // accepted and ignored.
  if (body.size() < fixedBytes + size_t{count} * kReportBlockBytes) return false;
  RtcpReport report;
  report.isSenderReport = isSenderReport;
  report.senderSsrc = readBigEndian32(body.data());
  if (isSenderReport) {
    report.ntpSeconds = readBigEndian32(body.data() + 4);
    report.ntpFraction = readBigEndian32(body.data() + 8);
    report.rtpTimestamp = readBigEndian32(body.data() + 12);
    report.senderPacketCount = readBigEndian32(body.data() + 16);
    report.senderOctetCount = readBigEndian32(body.data() + 20);
  }
  report.blocks.reserve(count);
  for (size_t i = 0; i < count; ++i)
    report.blocks.push_back(readReportBlock(body.data() + fixedBytes + i * kReportBlockBytes));
  out.reports.push_back(std::move(report));
  return true;
}

// Items are appended as they are read, so those before a malformed one stay in out even when this
// returns false.
bool parseSourceDescription(std::span<const uint8_t> body, uint8_t chunkCount, RtcpCompound& out) {
  size_t offset = 0;
  for (uint8_t chunk = 0; chunk < chunkCount; ++chunk) {
    // The offset never exceeds the body size here, so the subtraction cannot wrap.
    if (body.size() - offset < 4) return false;
    const uint32_t ssrc = readBigEndian32(body.data() + offset);
    offset += 4;
    // Items until a zero type byte; the chunk then pads to a 32-bit boundary.
    for (;;) {
      // A chunk must end with a zero type byte; running out of body first is an error.
      if (offset >= body.size()) return false;
      const uint8_t type = body[offset];
      if (type == 0) break;
      if (body.size() - offset < 2) return false;
      const size_t textBytes = body[offset + 1];
      if (body.size() - offset - 2 < textBytes) return false;
      out.sdesItems.push_back({ssrc, type, body.subspan(offset + 2, textBytes)});
      offset += 2 + textBytes;
    }
    // A zero at offset 12 moves on to 16, one at 11 to 12. Body offsets can be used for alignment
    // because the removed header is itself one word.
    offset = (offset + 4) & ~size_t{3};  // the terminating zero, then to the boundary
    // Keeps the next chunk's size subtraction from wrapping when the body ends before the
    // boundary.
    if (offset > body.size()) return false;
  }
  return true;
}

// A count of zero is accepted and still records a BYE, with no SSRCs.
bool parseBye(std::span<const uint8_t> body, uint8_t count, RtcpCompound& out) {
  const size_t ssrcBytes = size_t{count} * 4;
  if (body.size() < ssrcBytes) return false;
  RtcpByePacket bye;
  bye.ssrcs.reserve(count);
  for (size_t i = 0; i < count; ++i) bye.ssrcs.push_back(readBigEndian32(body.data() + i * 4));
  // The reason is optional: bytes left after the SSRCs start with its length. The length byte is
  // known to exist here, so subtracting it below cannot wrap.
  if (body.size() > ssrcBytes) {
    const size_t reasonBytes = body[ssrcBytes];
    if (body.size() - ssrcBytes - 1 < reasonBytes) return false;
    bye.reason = body.subspan(ssrcBytes + 1, reasonBytes);
  }
  out.byes.push_back(std::move(bye));
  return true;
}

}  // namespace

std::optional<RtcpCompound> parseRtcpCompound(std::span<const uint8_t> datagram) {
  RtcpCompound compound;
  if (!parseRtcpCompound(datagram, compound)) return std::nullopt;
  return compound;
}

// Empties the compound first, so one object can serve many datagrams. After false it may hold the
// packets read before the bad one and must not be used as a result.
bool parseRtcpCompound(std::span<const uint8_t> datagram, RtcpCompound& compound) {
  compound.reports.clear();
  compound.sdesItems.clear();
  compound.byes.clear();
  compound.otherPackets = 0;
  // Without this an empty datagram would skip the loop and count as valid.
  if (datagram.size() < kCommonHeaderBytes) return false;
  size_t offset = 0;
  while (offset < datagram.size()) {
    if (datagram.size() - offset < kCommonHeaderBytes) return false;
    const uint8_t* header = datagram.data() + offset;
    if ((header[0] >> 6) != 2) return false;
    const bool hasPadding = (header[0] & 0x20) != 0;
    const uint8_t count = header[0] & 0x1F;
    const uint8_t packetType = header[1];
    // The field counts words minus one: 7 means 32 bytes. Even 0 gives 4, so the loop always
    // advances and the body size below cannot wrap.
    const size_t packetBytes = (size_t{readBigEndian16(header + 2)} + 1) * 4;
    if (packetBytes > datagram.size() - offset) return false;
    const bool isLast = offset + packetBytes == datagram.size();
    std::span<const uint8_t> body = datagram.subspan(offset + kCommonHeaderBytes, packetBytes - kCommonHeaderBytes);
    if (hasPadding) {
      // Padding is allowed only on the last packet. Its final byte counts the padding including
      // itself, so zero is invalid; a 12-byte body ending in 4 keeps 8 bytes.
      if (!isLast || body.empty()) return false;
      const size_t paddingBytes = body.back();
      if (paddingBytes == 0 || paddingBytes > body.size()) return false;
      body = body.first(body.size() - paddingBytes);
    }
    bool wellFormed = true;
    switch (packetType) {
      case kRtcpSenderReport: wellFormed = parseReport(body, count, true, compound); break;
      case kRtcpReceiverReport: wellFormed = parseReport(body, count, false, compound); break;
      case kRtcpSourceDescription: wellFormed = parseSourceDescription(body, count, compound); break;
      case kRtcpBye: wellFormed = parseBye(body, count, compound); break;
      default:
        // RTP that strayed onto the RTCP port shows up here as a type below 192.
        if (packetType < 192 || packetType > 223) return false;
        // Other types in the RTCP range are counted and skipped with their contents unread.
        ++compound.otherPackets;
        break;
    }
    if (!wellFormed) return false;
    offset += packetBytes;
  }
  return true;
}

}  // namespace vornix::rtp
