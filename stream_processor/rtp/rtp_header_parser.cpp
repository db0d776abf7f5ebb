/*
 * Checks a datagram from front to back and records where its parts lie, without copying any bytes.
 * A running offset moves past the fixed header, CSRC list and extension, and what is left is split
 * into payload and padding.
 */
#include "rtp_header_parser.h"

#include "byte_order.h"

namespace vornix::rtp {

std::optional<RtpHeaderView> parseRtpHeader(std::span<const uint8_t> datagram) {
  const size_t length = datagram.size();
  if (length < kRtpFixedHeaderBytes) return std::nullopt;
  const uint8_t first = datagram[0];
  if ((first >> 6) != kRtpVersion) return std::nullopt;

  RtpHeaderView view;
  const bool hasPadding = (first & 0x20) != 0;
  view.hasExtension = (first & 0x10) != 0;
  view.csrcCount = first & 0x0F;
  view.marker = (datagram[1] & 0x80) != 0;
  view.payloadType = datagram[1] & 0x7F;
  if (view.payloadType >= 72 && view.payloadType <= 76) return std::nullopt;
  view.sequenceNumber = readBigEndian16(datagram.data() + 2);
  view.timestamp = readBigEndian32(datagram.data() + 4);
  view.ssrc = readBigEndian32(datagram.data() + 8);

  // Between 12 bytes and, with 15 CSRCs, 72. Testing the offset before any subtraction keeps
  // length - offset from wrapping around.
  size_t offset = kRtpFixedHeaderBytes + size_t{view.csrcCount} * 4;
  if (offset > length) return std::nullopt;
  if (view.hasExtension) {
    if (length - offset < 4) return std::nullopt;
    view.extensionId = readBigEndian16(datagram.data() + offset);
    view.extensionBytes = size_t{readBigEndian16(datagram.data() + offset + 2)} * 4;
    offset += 4;
    if (length - offset < view.extensionBytes) return std::nullopt;
    view.extensionOffset = offset;
    offset += view.extensionBytes;
  }
  if (hasPadding) {
    // The last byte counts the padding, itself included, so 0 is malformed.
    view.paddingBytes = datagram[length - 1];
    // Padding may fill all that follows the headers, which leaves an empty payload. With 20 bytes,
    // offset 12 and padding 4, the payload is 4 bytes.
    if (view.paddingBytes == 0 || view.paddingBytes > length - offset) return std::nullopt;
  }
  view.payloadOffset = offset;
  view.payloadBytes = length - offset - view.paddingBytes;
  return view;
}

bool looksLikeRtcp(std::span<const uint8_t> datagram) {
  return datagram.size() >= 2 && datagram[1] >= 192 && datagram[1] <= 223;
}

}  // namespace vornix::rtp
