// Parsing of RTP headers and RTCP compound packets, and building of the
// session's own RTCP: well-formed packets are read exactly, hostile ones are
// refused without reading outside the datagram.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "rtcp_compound_builder.h"
#include "rtcp_compound_parser.h"
#include "rtp_errors.h"
#include "rtp_header_parser.h"

namespace vornix::rtp {
namespace {

using Bytes = std::vector<uint8_t>;

// Builds the 12-byte fixed header. The first byte holds version, padding flag, extension flag and
// CSRC count, the second the marker bit and the payload type; by default that is type 96 without
// marker.
Bytes rtpHeader(uint8_t first, uint8_t second = 96) {
  return {first, second, 0x12, 0x34, 0xDE, 0xAD, 0xBE, 0xEF, 0x01, 0x02, 0x03, 0x04};
}

// Takes the first part by value, so the caller's bytes stay unchanged and calls can be nested.
Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(RtpHeaderParser, ReadsFixedHeaderFields) {
  // The second byte packs two fields: 0x80 | 97 is 0xE1, which must come apart into the marker bit
  // and payload type 97.
  const Bytes datagram = concat(rtpHeader(0x80, 0x80 | 97), {1, 2, 3, 4, 5, 6});
  const auto view = parseRtpHeader(datagram);
  ASSERT_TRUE(view);
  EXPECT_TRUE(view->marker);
  EXPECT_EQ(view->payloadType, 97);
  EXPECT_EQ(view->sequenceNumber, 0x1234);
  EXPECT_EQ(view->timestamp, 0xDEADBEEFu);
  EXPECT_EQ(view->ssrc, 0x01020304u);
  EXPECT_EQ(view->payloadOffset, 12u);
  EXPECT_EQ(view->payloadBytes, 6u);
}

TEST(RtpHeaderParser, SkipsCsrcListExtensionAndPadding) {
  // Two CSRCs, a one-word extension, 3 payload bytes, 2 bytes of padding.
  Bytes datagram = rtpHeader(0x80 | 0x20 | 0x10 | 2);
  // The low four bits of the first byte are 2, so two 4-byte CSRCs must follow the fixed header.
  datagram = concat(datagram, {0, 0, 0, 1, 0, 0, 0, 2});  // CSRCs
  // A 16-bit id, then a length of 1 that counts 32-bit words after this 4-byte extension header,
  // so the four 9s are the extension's data.
  datagram = concat(datagram, {0xBE, 0xDE, 0, 1, 9, 9, 9, 9});  // extension
  // The last byte of a padded packet counts the padding including itself: 2 covers the bytes 0 and
  // 2 and leaves 0xA, 0xB, 0xC as payload.
  datagram = concat(datagram, {0xA, 0xB, 0xC, 0, 2});  // payload, padding
  const auto view = parseRtpHeader(datagram);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->csrcCount, 2);
  EXPECT_TRUE(view->hasExtension);
  EXPECT_EQ(view->extensionId, 0xBEDE);
  EXPECT_EQ(view->extensionBytes, 4u);
  // 12 fixed bytes + 8 of CSRCs + 4 of extension header + 4 of extension data = 28. The datagram
  // has 33 bytes, so 33 - 28 - 2 of padding leaves 3 of payload.
  EXPECT_EQ(view->payloadOffset, 28u);
  EXPECT_EQ(view->payloadBytes, 3u);
  EXPECT_EQ(view->paddingBytes, 2u);
}

// A bare 12-byte header is a valid packet, so the length check must accept a datagram that ends
// exactly where the payload would begin.
TEST(RtpHeaderParser, AcceptsEmptyPayload) {
  const auto view = parseRtpHeader(rtpHeader(0x80));
  ASSERT_TRUE(view);
  EXPECT_EQ(view->payloadBytes, 0u);
}

// One refused datagram, used by both the RTP and the RTCP suite. The name becomes part of the
// gtest test name, so it must be unique within its suite and hold only letters, digits and
// underscores.
struct HostileCase {
  const char* name;
  Bytes datagram;
};

class HostileRtp : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileRtp, IsRefused) {
  const Bytes& datagram = GetParam().datagram;
  // A copy on the heap of exactly the datagram's size lets the sanitizers
  // catch any read past its end.
  std::vector<uint8_t> exact(datagram.begin(), datagram.end());
  EXPECT_FALSE(parseRtpHeader({exact.data(), exact.size()}));
}

// Each entry breaks one rule. For example, a CSRC count of 15 needs 60 bytes where 4 follow, and
// an extension length of 0x10 words needs 64 where 4 follow. In padding_eats_header the count 13
// equals the whole datagram, so it would reach into the header. Types 200 and 201 are RTCP packet
// types, which read as RTP would be a marker with payload type 72 or 73.
INSTANTIATE_TEST_SUITE_P(
    Datagrams, HostileRtp,
    ::testing::Values(
        HostileCase{"zero_length", {}},
        HostileCase{"one_byte", {0x80}},
        HostileCase{"truncated_fixed_header", {0x80, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0}},
        HostileCase{"version_0", rtpHeader(0x00)},
        HostileCase{"version_1", rtpHeader(0x40)},
        HostileCase{"version_3", rtpHeader(0xC0)},
        HostileCase{"csrc_count_past_end", concat(rtpHeader(0x80 | 15), {0, 0, 0, 1})},
        HostileCase{"extension_header_past_end", concat(rtpHeader(0x90), {0xBE, 0xDE})},
        HostileCase{"extension_length_past_end", concat(rtpHeader(0x90), {0xBE, 0xDE, 0x00, 0x10, 1, 2, 3, 4})},
        HostileCase{"padding_past_end", concat(rtpHeader(0xA0), {1, 2, 3, 200})},
        HostileCase{"padding_count_zero", concat(rtpHeader(0xA0), {1, 2, 3, 0})},
        HostileCase{"padding_eats_header", concat(rtpHeader(0xA0), {13})},
        HostileCase{"rtcp_sender_report_type", rtpHeader(0x80, 200)},
        HostileCase{"rtcp_receiver_report_type", rtpHeader(0x80, 201)}),
    [](const auto& info) { return std::string(info.param.name); });

// RTCP helpers: a report packet header with a length in words minus one.
Bytes rtcpHeader(uint8_t count, uint8_t type, uint16_t lengthWords, bool padding = false) {
  // The length goes out high byte first and leaves out the header word itself, so lengthWords 1
  // describes a packet of 8 bytes.
  return {static_cast<uint8_t>(0x80 | (padding ? 0x20 : 0) | count), type, static_cast<uint8_t>(lengthWords >> 8),
          static_cast<uint8_t>(lengthWords)};
}

Bytes emptyReceiverReport(uint32_t ssrc = 0x11223344) {
  // Length 1 means two words: the header and the reporter's SSRC, with no report blocks. This is
  // the smallest valid report, used below to start or complete a compound.
  return concat(rtcpHeader(0, kRtcpReceiverReport, 1),
                {static_cast<uint8_t>(ssrc >> 24), static_cast<uint8_t>(ssrc >> 16), static_cast<uint8_t>(ssrc >> 8),
                 static_cast<uint8_t>(ssrc)});
}

TEST(RtcpCompound, BuiltReportParsesBack) {
  // The values sit where a careless field width shows: -3 must be sign-extended from 24 bits
  // (0xFFFFFD), and 70000 is beyond 16 bits, being one sequence cycle plus 4464.
  const RtcpReportBlock blocks[] = {{0xAABBCCDD, 25, -3, 70000, 12, 0x01020304, 65536},
                                    {0x01010101, 0, 100, 5, 0, 0, 0}};
  RtcpCompoundContent content;
  content.ssrc = 0xCAFEBABE;
  // With sender info set, the report must come out as a sender report. 3900000000 does not fit a
  // signed 32-bit integer, so the seconds have to stay unsigned all the way.
  content.senderInfo = RtcpSenderInfo{3900000000u, 0x80000000u, 48000, 10, 2880};
  content.blocks = blocks;
  content.cname = "user@host";
  content.bye = true;
  content.byeReason = "leaving";
  std::vector<uint8_t> buffer(1500);
  const size_t bytes = buildRtcpCompound(content, buffer);
  ASSERT_GT(bytes, 0u);
  // RTCP lengths count 32-bit words, so a compound whose size is not a multiple of 4 could not be
  // described by its own headers.
  EXPECT_EQ(bytes % 4, 0u);

  // Only the bytes reported as written are parsed; the rest of the 1500-byte buffer would count as
  // trailing data.
  const auto compound = parseRtcpCompound({buffer.data(), bytes});
  ASSERT_TRUE(compound);
  ASSERT_EQ(compound->reports.size(), 1u);
  const RtcpReport& report = compound->reports[0];
  EXPECT_TRUE(report.isSenderReport);
  EXPECT_EQ(report.senderSsrc, 0xCAFEBABEu);
  EXPECT_EQ(report.ntpSeconds, 3900000000u);
  EXPECT_EQ(report.rtpTimestamp, 48000u);
  EXPECT_EQ(report.senderPacketCount, 10u);
  EXPECT_EQ(report.senderOctetCount, 2880u);
  ASSERT_EQ(report.blocks.size(), 2u);
  EXPECT_EQ(report.blocks[0].ssrc, 0xAABBCCDDu);
  EXPECT_EQ(report.blocks[0].fractionLost, 25);
  EXPECT_EQ(report.blocks[0].cumulativeLost, -3);  // 24-bit sign survives
  EXPECT_EQ(report.blocks[0].extendedHighestSequence, 70000u);
  EXPECT_EQ(report.blocks[0].delaySinceLastSenderReport, 65536u);
  EXPECT_EQ(report.blocks[1].cumulativeLost, 100);
  ASSERT_EQ(compound->sdesItems.size(), 1u);
  EXPECT_EQ(compound->sdesItems[0].type, kSdesCname);
  EXPECT_EQ(std::string(compound->sdesItems[0].text.begin(), compound->sdesItems[0].text.end()), "user@host");
  ASSERT_EQ(compound->byes.size(), 1u);
  EXPECT_EQ(compound->byes[0].ssrcs, std::vector<uint32_t>{0xCAFEBABE});
  EXPECT_EQ(std::string(compound->byes[0].reason.begin(), compound->byes[0].reason.end()), "leaving");
}

TEST(RtcpCompound, CnameLengthsAroundWordBoundariesParse) {
  // The SDES chunk pads differently for each CNAME length modulo 4.
  for (size_t length = 0; length < 9; ++length) {
    SCOPED_TRACE(length);
    // The item takes 2 bytes plus the text, and at least one zero must follow up to the word
    // boundary. Length 1 makes 3 bytes and needs one zero; length 2 fills the word and needs a
    // whole further word of zeros.
    const std::string cname(length, 'c');
    RtcpCompoundContent content;
    content.ssrc = 7;
    content.cname = cname;
    std::vector<uint8_t> buffer(256);
    const size_t bytes = buildRtcpCompound(content, buffer);
    // A builder failure shows here too: it returns 0 bytes, and the parser refuses an empty
    // datagram.
    const auto compound = parseRtcpCompound({buffer.data(), bytes});
    ASSERT_TRUE(compound);
    ASSERT_EQ(compound->sdesItems.size(), 1u);
    EXPECT_EQ(compound->sdesItems[0].text.size(), length);
  }
}

TEST(RtcpCompound, BuilderRefusesTooSmallBuffer) {
  RtcpCompoundContent content;
  // The source description alone needs 28 bytes: 4 of header, 4 of SSRC, 2 of item header, 17 of
  // text and a terminating zero. The 16-byte buffer cannot hold it, and the builder must report 0
  // instead of a partial packet.
  content.cname = "someone@somewhere";
  std::vector<uint8_t> buffer(16);
  EXPECT_EQ(buildRtcpCompound(content, buffer), 0u);
}

TEST(RtcpCompound, SkipsApplicationPacketsAndAcceptsPaddingOnLast) {
  Bytes datagram = emptyReceiverReport();
  // Length 2 makes 12 bytes, and the final 4 is the padding count, covering the last word. Padding
  // is allowed here because this is the last packet of the compound; the case
  // padding_on_first_packet below shows the refused counterpart.
  datagram = concat(datagram, concat(rtcpHeader(0, kRtcpApplication, 2, true), {0, 0, 0, 1, 'n', 'a', 0, 4}));
  const auto compound = parseRtcpCompound(datagram);
  ASSERT_TRUE(compound);
  EXPECT_EQ(compound->otherPackets, 1u);
  EXPECT_EQ(compound->reports.size(), 1u);
}

class HostileRtcp : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileRtcp, IsRefused) {
  // As for RTP, a heap copy of exactly the datagram's size makes a read past the end visible to
  // the sanitizers.
  std::vector<uint8_t> exact(GetParam().datagram.begin(), GetParam().datagram.end());
  EXPECT_FALSE(parseRtcpCompound({exact.data(), exact.size()}));
}

// The lengths disagree with the content in different ways: a length of 5 words claims 24 bytes
// where 8 exist, three report blocks would need 72 more bytes, and a sender report of 8 bytes has
// no room for its 20 bytes of sender info. A padding count of 9 exceeds its 8-byte packet.
INSTANTIATE_TEST_SUITE_P(
    Datagrams, HostileRtcp,
    ::testing::Values(
        HostileCase{"zero_length", {}},
        HostileCase{"truncated_common_header", {0x80, 201}},
        HostileCase{"version_1", concat({0x40, 201, 0, 1}, {0, 0, 0, 1})},
        HostileCase{"length_past_end", concat(rtcpHeader(0, kRtcpReceiverReport, 5), {0, 0, 0, 1})},
        HostileCase{"length_leaves_trailing_bytes", concat(emptyReceiverReport(), {0x80, 201})},
        HostileCase{"report_count_past_end", concat(rtcpHeader(3, kRtcpReceiverReport, 1), {0, 0, 0, 1})},
        HostileCase{"sender_info_past_end", concat(rtcpHeader(0, kRtcpSenderReport, 1), {0, 0, 0, 1})},
        HostileCase{"padding_on_first_packet",
                    concat(concat(rtcpHeader(0, kRtcpReceiverReport, 1, true), {0, 0, 0, 4}), emptyReceiverReport())},
        HostileCase{"padding_larger_than_packet", concat(rtcpHeader(0, kRtcpReceiverReport, 1, true), {0, 0, 0, 9})},
        HostileCase{"padding_count_zero", concat(rtcpHeader(0, kRtcpReceiverReport, 1, true), {0, 0, 0, 0})},
        HostileCase{"sdes_item_past_end", concat(rtcpHeader(1, kRtcpSourceDescription, 2), {0, 0, 0, 1, 1, 40, 'a', 'b'})},
        HostileCase{"sdes_without_terminator", concat(rtcpHeader(1, kRtcpSourceDescription, 2), {0, 0, 0, 1, 1, 2, 'a', 'b'})},
        HostileCase{"sdes_chunk_count_past_end", concat(rtcpHeader(4, kRtcpSourceDescription, 2), {0, 0, 0, 1, 0, 0, 0, 0})},
        HostileCase{"bye_count_past_end", concat(rtcpHeader(5, kRtcpBye, 1), {0, 0, 0, 1})},
        HostileCase{"bye_reason_past_end", concat(rtcpHeader(1, kRtcpBye, 2), {0, 0, 0, 1, 200, 'x', 'y', 'z'})},
        HostileCase{"rtp_packet_on_rtcp_port", concat(rtpHeader(0x80, 96), {1, 2, 3, 4})}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RtpErrorString, NamesOddPortBaseAndPortInUse) {
  // Looks only for the telling word, so the rest of the message may be reworded. The fallback for
  // an unknown code is compared in full.
  EXPECT_NE(std::string(RTPGetErrorString(ERR_RTP_UDPV4TRANS_PORTBASENOTEVEN)).find("even"), std::string::npos);
  EXPECT_NE(std::string(RTPGetErrorString(ERR_RTP_UDPV4TRANS_PORTINUSE)).find("in use"), std::string::npos);
  EXPECT_STREQ(RTPGetErrorString(-12345), "Unknown error code");
}

}  // namespace
}  // namespace vornix::rtp
