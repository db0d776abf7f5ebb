// What a session holds whatever arrives: queued packets bounded over all
// sources, packets sized to their datagram and freed once not needed, a
// bounded source table, and probation for new sources (RFC 3550 appendix
// A.1) so that made-up SSRCs neither become members nor stay.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "recording_session.h"
#include "rtp_session.h"
#include "test_support.h"

namespace vornix::rtp {
namespace {

using namespace std::chrono_literals;
using testing::fastSessionParams;
using testing::loopbackTransmission;
using testing::pickFreePortPair;
using testing::pollFor;
using testing::pollUntil;
using testing::RawSender;
using testing::RecordingSession;
using testing::rtpDatagram;

struct Burst {
  uint32_t sources;             // SSRCs 1 .. sources, in turn
  uint32_t packetsPerSource;
  size_t payloadBytes;
  bool newSsrcEachPacket = false;  // a made-up SSRC for every packet
};

// Sends the burst in small groups and polls in between, so that the
// receiving socket never overflows: every datagram reaches the session.
void feed(RecordingSession& receiver, uint16_t port, const Burst& burst) {
  RawSender raw;
  uint32_t sent = 0;
  for (uint32_t round = 0; round < burst.packetsPerSource; ++round) {
    for (uint32_t source = 1; source <= burst.sources; ++source) {
      const uint32_t ssrc = burst.newSsrcEachPacket ? 0x10000000u + sent : source;
      raw.send(port, rtpDatagram(static_cast<uint16_t>(round), round * 48u, ssrc, burst.payloadBytes));
      if (++sent % 8 == 0) {
        receiver.WaitForIncomingData(RTPTime(0.01));
        receiver.Poll();
      }
    }
  }
  pollFor({&receiver}, 30ms);
}

class BoundedSession : public ::testing::Test {
 protected:
  void create(const RTPSessionParams& params) {
    port_ = pickFreePortPair();
    auto transmission = loopbackTransmission(port_);
    ASSERT_EQ(receiver_.Create(params, &transmission), 0);
  }
  RecordingSession receiver_;
  uint16_t port_ = 0;
};

TEST_F(BoundedSession, UndrainedQueuesStayWithinTheSessionBounds) {
  struct Case {
    const char* name;
    Burst burst;
    size_t expectedQueued;
  };
  const Case cases[] = {
      // Small packets: the count bound holds, which needs buffers sized to
      // the datagram (16 KiB buffers would hit the byte bound at 64).
      {"one source, small packets", {1, 5000, 8}, RTPSession::kMaxQueuedPackets},
      {"64 sources, small packets", {64, 80, 8}, RTPSession::kMaxQueuedPackets},
      // Large packets: the byte bound holds.
      {"one source, large packets", {1, 1200, 1400}, RTPSession::kMaxQueuedBytes / (1400 + 12)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingSession receiver;
    const uint16_t port = pickFreePortPair();
    auto transmission = loopbackTransmission(port);
    ASSERT_EQ(receiver.Create(fastSessionParams(), &transmission), 0);
    feed(receiver, port, c.burst);
    const size_t sent = size_t{c.burst.sources} * c.burst.packetsPerSource;
    ASSERT_EQ(receiver.packets.size(), sent);  // all were handed to the callback
    EXPECT_EQ(receiver.GetQueuedPacketCount(), c.expectedQueued);
    EXPECT_EQ(receiver.GetDiscardedPacketCount(), sent - c.expectedQueued);
    EXPECT_LE(receiver.GetAllocatedPacketCount(), c.expectedQueued + RTPSession::kMaxFreePackets);
  }
}

TEST_F(BoundedSession, WithoutQueueingNothingIsKeptAfterTheCallback) {
  auto params = fastSessionParams();
  params.SetQueueReceivedPackets(false);
  create(params);
  feed(receiver_, port_, {4, 1000, 8});
  ASSERT_EQ(receiver_.packets.size(), 4000u);
  EXPECT_EQ(receiver_.GetQueuedPacketCount(), 0u);
  EXPECT_EQ(receiver_.GetDiscardedPacketCount(), 4000u);
  EXPECT_LE(receiver_.GetAllocatedPacketCount(), RTPSession::kMaxFreePackets);
  ASSERT_TRUE(receiver_.BeginDataAccess() == 0);
  EXPECT_FALSE(receiver_.GotoFirstSourceWithData());
  receiver_.EndDataAccess();
}

TEST_F(BoundedSession, WhatASilentSourceHeldIsFreedWhenItTimesOut) {
  create(fastSessionParams());
  feed(receiver_, port_, {1, 3000, 200});
  ASSERT_GT(receiver_.GetAllocatedPacketCount(), 1000u);
  ASSERT_TRUE(pollUntil({&receiver_}, [&] { return receiver_.countEvents("remove") == 1; }, 5s));
  EXPECT_EQ(receiver_.GetQueuedPacketCount(), 0u);
  EXPECT_LE(receiver_.GetAllocatedPacketCount(), RTPSession::kMaxFreePackets);
}

// The table stays bounded, yet the packets of the sources it cannot track
// are handed on all the same.
TEST_F(BoundedSession, TheSourceTableIsBoundedWithoutProbation) {
  create(fastSessionParams());  // no probation: every source is valid at once
  feed(receiver_, port_, {RTPSession::kMaxSources + 200, 1, 4});
  EXPECT_EQ(receiver_.GetSourceCount(), RTPSession::kMaxSources);
  EXPECT_EQ(receiver_.countEvents("new"), RTPSession::kMaxSources);
  EXPECT_EQ(receiver_.packets.size(), RTPSession::kMaxSources + 200);
  EXPECT_EQ(receiver_.GetUntrackedPacketCount(), 200u);
  EXPECT_EQ(receiver_.GetDiscardedPacketCount(), 200u);
  EXPECT_EQ(receiver_.countEvents("remove"), 0u);  // every source sent just now
  EXPECT_EQ(receiver_.countEvents("full"), 1u);    // said once, not per packet
}

// A flood with a new SSRC in every packet, under each probation kind: at most
// the probation places are taken (each newcomer in place of the one heard
// first), nobody becomes valid, the strays vanish quietly within the
// probation lifetime, and a real sender afterwards is taken as the kind says.
TEST(SessionProbation, MadeUpSsrcsNeitherStayNorBecomeMembers) {
  struct Case {
    const char* name;
    RTPSources::ProbationType type;
    size_t floodPacketsDelivered;  // of the 3000
    std::vector<uint16_t> deliveredOfRealSender;
  };
  const Case cases[] = {
      {"discard", RTPSources::ProbationDiscard, 0, {1, 2}},
      {"store", RTPSources::ProbationStore, 0, {0, 1, 2}},
      {"deliver", RTPSources::ProbationDeliver, 3000, {0, 1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingSession receiver;
    const uint16_t port = pickFreePortPair();
    auto params = fastSessionParams();
    params.SetProbationType(c.type);
    auto transmission = loopbackTransmission(port);
    ASSERT_EQ(receiver.Create(params, &transmission), 0);

    Burst flood{1, 3000, 16, true};
    feed(receiver, port, flood);
    EXPECT_EQ(receiver.GetSourceCount(), RTPSession::kMaxSourcesOnProbation);
    EXPECT_EQ(receiver.countEvents("new"), 3000u);
    EXPECT_EQ(receiver.packets.size(), c.floodPacketsDelivered);
    EXPECT_EQ(receiver.GetQueuedPacketCount(), c.type == RTPSources::ProbationStore ? 64u : 0u);
    receiver.BeginDataAccess();
    EXPECT_FALSE(receiver.GotoFirstSourceWithData());  // nothing readable of unvalidated sources
    receiver.EndDataAccess();
    ASSERT_TRUE(pollUntil({&receiver}, [&] { return receiver.GetSourceCount() == 0; }, 3s));
    EXPECT_EQ(receiver.countEvents("remove"), 0u);
    EXPECT_EQ(receiver.countEvents("timeout"), 0u);
    EXPECT_LE(receiver.GetAllocatedPacketCount(), RTPSession::kMaxFreePackets);

    receiver.packets.clear();
    RawSender raw;
    for (uint16_t sequence = 0; sequence < 3; ++sequence) raw.send(port, rtpDatagram(sequence, sequence * 48u, 0xBEEF, 8));
    ASSERT_TRUE(pollUntil({&receiver}, [&] { return receiver.packets.size() == c.deliveredOfRealSender.size(); }, 2s));
    pollFor({&receiver}, 30ms);
    std::vector<uint16_t> delivered;
    for (const auto& packet : receiver.packets) delivered.push_back(packet.sequenceNumber);
    EXPECT_EQ(delivered, c.deliveredOfRealSender);
    ASSERT_NE(receiver.GetSourceInfo(0xBEEF), nullptr);
    EXPECT_TRUE(receiver.GetSourceInfo(0xBEEF)->IsValidated());
  }
}

// RTCP without a CNAME makes no valid source; with one it does.
TEST(SessionProbation, RtcpValidatesASourceOnlyWithItsCname) {
  RecordingSession receiver;
  const uint16_t port = pickFreePortPair();
  auto params = fastSessionParams();
  params.SetProbationType(RTPSources::ProbationDeliver);
  auto transmission = loopbackTransmission(port);
  ASSERT_EQ(receiver.Create(params, &transmission), 0);
  RawSender raw;
  const std::vector<uint8_t> receiverReport{0x80, 201, 0, 1, 0, 0, 0x0A, 0x01};
  const std::vector<uint8_t> withCname{0x80, 201, 0, 1, 0, 0, 0x0A, 0x02,  // RR of 0xA02
                                       0x81, 202, 0, 3, 0, 0, 0x0A, 0x02,  // SDES of 0xA02
                                       1,    3,   'a', 'b', 'c', 0, 0, 0};
  raw.send(static_cast<uint16_t>(port + 1), receiverReport);
  raw.send(static_cast<uint16_t>(port + 1), withCname);
  ASSERT_TRUE(pollUntil({&receiver}, [&] { return receiver.GetSourceCount() == 2; }, 2s));
  EXPECT_FALSE(receiver.GetSourceInfo(0xA01)->IsValidated());
  EXPECT_TRUE(receiver.GetSourceInfo(0xA02)->IsValidated());
  // Both fall silent: the valid one times out as a member does, the other
  // goes quietly after the probation lifetime.
  ASSERT_TRUE(pollUntil({&receiver}, [&] { return receiver.GetSourceCount() == 0; }, 3s));
  ASSERT_EQ(receiver.countEvents("remove"), 1u);
  for (const auto& event : receiver.events) {
    if (event.kind != "new") {
      EXPECT_EQ(event.ssrc, 0xA02u) << event.kind;
    }
  }
}

}  // namespace
}  // namespace vornix::rtp
