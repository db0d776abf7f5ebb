// The source table on its own: what a full table gives up for a newcomer,
// and that its counts follow its sources through every change.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "rtp_header_parser.h"
#include "rtp_source_table.h"
#include "test_support.h"

namespace vornix::rtp {
namespace {

// The two RTCP kinds take the same path through the table, but Cname also delivers a CNAME, which
// ends probation for the source. Remove takes a source out directly, without a newcomer.
enum class Heard { Rtp, ReceiverReport, Cname, Remove };

// Times are offsets from a common start, and the defaults describe the usual step, in which nobody
// is evicted and the SSRC ends up in the table. Rows spell out just what differs.
struct Step {
  Heard what;
  uint32_t ssrc;
  double seconds;
  uint32_t evicted = 0;  // the SSRC that must give its place; 0 = none
  bool tracked = true;   // whether the SSRC is in the table afterwards
};

struct TableCase {
  std::string name;
  size_t capacity;
  // A separate, smaller bound on unvalidated sources, so that unproven newcomers cannot fill the
  // table.
  size_t probationCapacity;
  bool probation;  // RTP sources must pass RFC 3550 probation
  std::vector<Step> steps;
  std::set<uint32_t> finally;
};

void PrintTo(const TableCase& c, std::ostream* out) { *out << c.name; }

// The counts are functions of the sources, whatever happened before.
void expectInvariants(RtpSourceTable& table) {
  // Both numbers are counted afresh from the sources and compared with the running counts, so a
  // missed or doubled update shows at the step that caused it.
  size_t unvalidated = 0;
  size_t withoutRtp = 0;
  for (const auto& [ssrc, source] : table) {
    EXPECT_EQ(source->GetSSRC(), ssrc);
    if (!source->IsValidated()) ++unvalidated;
    // A source without an RTP address has been heard through RTCP alone.
    if (!source->GetRTPDataAddress()) ++withoutRtp;
  }
  EXPECT_LE(table.size(), table.capacity());
  EXPECT_LE(table.onProbation(), table.probationCapacity());
  EXPECT_EQ(table.onProbation(), unvalidated);
  EXPECT_EQ(table.rtcpOnly(), withoutRtp);
  EXPECT_EQ(table.oldestOnProbation() == nullptr, table.onProbation() == 0);
}

class SourceTableTest : public ::testing::TestWithParam<TableCase> {};

TEST_P(SourceTableTest, GivesUpTheRightPlaceAndKeepsItsCounts) {
  const TableCase& c = GetParam();
  RtpSourceTable table(c.capacity, c.probationCapacity);
  const RTPIPv4Address sender(0x7F000001, 5004);
  // Each SSRC has its own counter, so its packets are consecutive and the second one passes
  // probation: SSRC 2 sends 100, then 101. The cases use SSRCs 1 to 6, so no two share a slot.
  std::vector<uint16_t> sequences(16, 100);
  for (size_t index = 0; index < c.steps.size(); ++index) {
    const Step& step = c.steps[index];
    SCOPED_TRACE("step " + std::to_string(index));
    const RTPTime now(1000.0 + step.seconds);
    if (step.what == Heard::Remove) {
      auto where = table.findIterator(step.ssrc);
      ASSERT_NE(where, table.end());
      table.remove(where);
    } else {
      // As the session does: find, else make room, else leave it untracked.
      RTPSourceData* source = table.find(step.ssrc);
      uint32_t evicted = 0;
      if (!source) {
        // Room depends on the probation bound as well as on the capacity, so a newcomer can need
        // an eviction while places are still free.
        if (!table.hasRoom()) {
          auto victim = table.evictionCandidate(now);
          if (victim != table.end()) {
            // The SSRC is read before the removal, which makes the iterator invalid.
            evicted = victim->first;
            table.remove(victim);
          }
        }
        // Room is asked for again because there may have been no candidate, and then the newcomer
        // stays untracked.
        if (table.hasRoom()) source = table.create(step.ssrc, now);
      }
      EXPECT_EQ(evicted, step.evicted);
      if (source) {
        if (step.what == Heard::Rtp) {
          const auto datagram = testing::rtpDatagram(sequences[step.ssrc % 16]++, 0, step.ssrc, 8);
          const auto header = parseRtpHeader(datagram);
          ASSERT_TRUE(header.has_value());
          const RTPPacket packet(datagram, *header, now);
          table.onRtpPacket(*source, packet, sender, c.probation, 1.0 / 48000);
        } else {
          table.onRtcpHeard(*source, RTPIPv4Address(0x7F000001, 5005), now);
          if (step.what == Heard::Cname) table.onCname(*source, std::vector<uint8_t>{'a', '@', 'b'});
        }
      }
    }
    EXPECT_EQ(table.find(step.ssrc) != nullptr, step.tracked);
    expectInvariants(table);
  }
  std::set<uint32_t> present;
  for (const auto& [ssrc, source] : table) present.insert(ssrc);
  EXPECT_EQ(present, c.finally);
}

const TableCase kCases[] = {
    {"SendersHeardJustNowKeepTheirPlaces",
     3, 3, false,
     {{Heard::Rtp, 1, 0.0}, {Heard::Rtp, 2, 0.1}, {Heard::Rtp, 3, 0.2}, {Heard::Rtp, 4, 0.5, 0, false},
      {Heard::Rtp, 1, 1.0}, {Heard::Rtp, 4, 1.5, 0, false}},
     {1, 2, 3}},
    {"ListenersGiveWayFirst",
     3, 3, false,
     {{Heard::Rtp, 1, 0.0}, {Heard::Cname, 2, 0.1}, {Heard::Rtp, 3, 0.2}, {Heard::Rtp, 4, 0.3, 2},
      {Heard::ReceiverReport, 5, 0.4, 0, false}},
     {1, 3, 4}},
    {"ListenersHeardLongestAgoGoFirst",
     3, 3, false,
     {{Heard::Cname, 1, 0.0}, {Heard::Cname, 2, 0.1}, {Heard::Rtp, 3, 0.2}, {Heard::Cname, 1, 0.3},
      {Heard::Rtp, 4, 0.4, 2}, {Heard::Rtp, 5, 0.5, 1}, {Heard::Rtp, 6, 0.6, 0, false}},
     {3, 4, 5}},
    {"TheSenderQuietLongestGivesWayOnceQuietLongEnough",
     3, 3, false,
     {{Heard::Rtp, 1, 0.0}, {Heard::Rtp, 2, 1.0}, {Heard::Rtp, 3, 1.5}, {Heard::Rtp, 1, 1.8},
      {Heard::Rtp, 4, 2.5, 0, false}, {Heard::Rtp, 4, 3.1, 2}, {Heard::Rtp, 5, 3.2, 0, false},
      {Heard::ReceiverReport, 3, 3.4}, {Heard::Rtp, 5, 3.6, 3}},
     {1, 4, 5}},
    {"ProbationFullTheOneHeardFirstGivesWay",
     4, 2, true,
     {{Heard::Rtp, 1, 0.0}, {Heard::Rtp, 2, 0.1}, {Heard::Rtp, 3, 0.2, 1}, {Heard::Rtp, 2, 0.3},
      {Heard::Rtp, 4, 0.4}, {Heard::Rtp, 5, 0.5, 3}},
     {2, 4, 5}},
    {"ACnameFreesAProbationPlace",
     4, 2, false,
     {{Heard::ReceiverReport, 1, 0.0}, {Heard::ReceiverReport, 2, 0.1}, {Heard::Cname, 1, 0.2},
      {Heard::Rtp, 3, 0.3}, {Heard::ReceiverReport, 4, 0.4}, {Heard::ReceiverReport, 5, 0.5, 2}},
     {1, 3, 4, 5}},
    {"RemovingKeepsTheCounts",
     3, 2, true,
     {{Heard::Rtp, 1, 0.0}, {Heard::ReceiverReport, 2, 0.1}, {Heard::Remove, 1, 0.2, 0, false},
      {Heard::Rtp, 3, 0.3}, {Heard::Rtp, 3, 0.4}, {Heard::Remove, 3, 0.5, 0, false}, {Heard::Remove, 2, 0.6, 0, false}},
     {}},
};

// The case names serve directly as test names, so they must be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Cases, SourceTableTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return info.param.name; });

// Newcomers without end: the table never grows past its bounds and its
// counts never drift.
TEST(SourceTableFlood, StaysBoundedThroughEndlessNewcomers) {
  RtpSourceTable table(8, 4);
  const RTPIPv4Address sender(0x7F000001, 5004);
  for (uint32_t ssrc = 1; ssrc < 5000; ++ssrc) {
    // Newcomers are 10 ms apart, so the run covers about 50 seconds of table time and validated
    // senders can grow old enough to be evicted.
    const RTPTime now(1000.0 + ssrc * 0.01);
    if (!table.hasRoom()) {
      auto victim = table.evictionCandidate(now);
      if (victim != table.end()) table.remove(victim);
    }
    // With no room and no candidate the newcomer is turned away, which is a normal outcome here.
    if (!table.hasRoom()) continue;
    RTPSourceData* source = table.create(ssrc, now);
    ASSERT_NE(source, nullptr);
    // Each third SSRC is heard by RTCP alone. Of the others, even ones must pass probation and odd
    // ones need not, so the table holds a changing mix of kinds.
    if (ssrc % 3 == 0) {
      table.onRtcpHeard(*source, sender, now);
    } else {
      const auto datagram = testing::rtpDatagram(static_cast<uint16_t>(ssrc), 0, ssrc, 8);
      const RTPPacket packet(datagram, *parseRtpHeader(datagram), now);
      table.onRtpPacket(*source, packet, sender, ssrc % 2 == 0, 1.0 / 48000);
    }
    expectInvariants(table);
  }
  // Evictions must not leave places empty for good: after thousands of newcomers the table is
  // exactly full.
  EXPECT_EQ(table.size(), 8u);
}

TEST(DelaySinceLastSenderReport, SaturatesWhere32BitsEnd) {
  struct Case {
    double seconds;
    uint32_t units;
  };
  // The unit is 1/65536 second, so 0.5 gives 32768. 65535 seconds still fits into 32 bits, while
  // 65536 seconds would need 2^32 and is held at the maximum. A negative delay becomes 0 instead
  // of wrapping to a huge value.
  const Case cases[] = {{-1.0, 0},        {0.0, 0},          {1.0, 65536},     {0.5, 32768},
                        {65535.0, 65535u << 16}, {65536.0, 0xFFFFFFFFu}, {70000.0, 0xFFFFFFFFu},
                        {1e12, 0xFFFFFFFFu}};
  for (const Case& c : cases) EXPECT_EQ(delaySinceLastSenderReportUnits(c.seconds), c.units) << c.seconds;
}

}  // namespace
}  // namespace vornix::rtp
