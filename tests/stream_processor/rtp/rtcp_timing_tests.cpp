// RTCP timing of RFC 3550: the interval formula, timer reconsideration (the
// mean interval must come out at the deterministic interval, not 18 % below
// it), reverse reconsideration, and the rule that a session which never sent
// anything leaves without a BYE.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <random>
#include <vector>

#include "rtcp_compound_parser.h"
#include "rtcp_timer.h"
#include "rtp_session.h"
#include "socket_fd.h"
#include "test_support.h"
#include "recording_session.h"

namespace vornix::rtp {
namespace {

using namespace std::chrono_literals;
using testing::fastSessionParams;
using testing::kLoopback;
using testing::loopbackTransmission;
using testing::pickFreePortPair;

TEST(RtcpInterval, DeterministicIntervalFollowsTheRfcFormula) {
  struct Case {
    const char* name;
    double members, senders;
    bool weSent, initial;
    double averageBytes, expected;
  };
  // 500 bytes/s of RTCP, a quarter of it for senders, minimum 5 s.
  const Case cases[] = {
      {"small group: the minimum", 3, 1, true, false, 100, 5.0},
      {"small group at startup: half the minimum", 3, 1, true, true, 100, 2.5},
      {"receivers share three quarters", 200, 10, false, false, 100, 100.0 * 190 / 375},
      {"senders share one quarter", 200, 10, true, false, 100, 100.0 * 10 / 125},
      {"no sender: receivers still get three quarters", 100, 0, false, false, 100, 100.0 * 100 / 375},
      {"many senders: everybody shares all", 40, 20, true, false, 100, 100.0 * 40 / 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RtcpIntervalInputs inputs;
    inputs.members = c.members;
    inputs.senders = c.senders;
    inputs.weSent = c.weSent;
    inputs.initial = c.initial;
    inputs.averageRtcpBytes = c.averageBytes;
    inputs.rtcpBandwidth = 500;
    inputs.minimumInterval = 5;
    EXPECT_NEAR(rtcpDeterministicInterval(inputs), c.expected, 1e-9);
    // Time-outs never use the halved startup minimum.
    if (c.initial) {
      EXPECT_NEAR(rtcpDeterministicInterval(inputs, true), 5.0, 1e-9);
    }
  }
}

TEST(RtcpInterval, RandomisedIntervalSpansHalfToOneAndAHalfOverCompensation) {
  const double compensation = 2.718281828459045 - 1.5;
  EXPECT_NEAR(rtcpRandomisedInterval(4.0, 0.0), 2.0 / compensation, 1e-9);
  EXPECT_NEAR(rtcpRandomisedInterval(4.0, 0.5), 4.0 / compensation, 1e-9);
  EXPECT_NEAR(rtcpRandomisedInterval(4.0, 0.999999), 6.0 / compensation, 1e-5);
}

// The report process of appendix A.7 with a steady membership, run on a
// simulated clock: the mean interval between reports is the deterministic
// interval. Without reconsideration it would be 1 / 1.218 of it.
TEST(RtcpTimer, MeanIntervalWithReconsiderationIsTheDeterministicInterval) {
  for (double deterministic : {0.1, 5.0, 37.0}) {
    SCOPED_TRACE(deterministic);
    std::mt19937_64 random(12345);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    auto draw = [&] { return rtcpRandomisedInterval(deterministic, unit(random)); };
    RtcpTimer timer;
    timer.start(0.0, draw(), 3);
    constexpr int kReports = 200000;
    int reports = 0;
    double first = -1.0, last = 0.0;
    while (reports < kReports) {
      const double now = timer.nextTime();
      ASSERT_TRUE(timer.due(now));
      if (!timer.reconsider(now, draw(), 3)) continue;
      if (first < 0.0) first = now;
      last = now;
      ++reports;
      timer.reportSent(now, draw(), 3);
    }
    const double mean = (last - first) / (kReports - 1);
    EXPECT_NEAR(mean / deterministic, 1.0, 0.01);
  }
}

TEST(RtcpTimer, ExpiryBeforeTheReconsideredTimeWaits) {
  RtcpTimer timer;
  timer.start(100.0, 10.0, 1);
  EXPECT_FALSE(timer.due(109.9));
  EXPECT_TRUE(timer.due(110.0));
  // The new draw counts from the last report (100): 112 is still ahead.
  EXPECT_FALSE(timer.reconsider(110.0, 12.0, 1));
  EXPECT_DOUBLE_EQ(timer.nextTime(), 112.0);
  // At 112 a shorter draw has run out already: send now.
  EXPECT_TRUE(timer.reconsider(112.0, 11.0, 1));
  timer.reportSent(112.0, 9.0, 1);
  EXPECT_DOUBLE_EQ(timer.lastTime(), 112.0);
  EXPECT_DOUBLE_EQ(timer.nextTime(), 121.0);
}

TEST(RtcpTimer, MembersLeavingPullTheTimesTowardsNow) {
  struct Case {
    const char* name;
    double membersAfter, expectedNext, expectedLast;
  };
  // Last report at 0, next at 10, four members; a change seen at 6.
  const Case cases[] = {
      {"half the members left", 2, 6 + 0.5 * 4, 6 - 0.5 * 6},
      {"one of four left", 3, 6 + 0.75 * 4, 6 - 0.75 * 6},
      {"nobody left", 4, 10, 0},
      {"more members: no reverse step", 6, 10, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RtcpTimer timer;
    timer.start(0.0, 10.0, 4);
    timer.membersLeft(6.0, c.membersAfter);
    EXPECT_DOUBLE_EQ(timer.nextTime(), c.expectedNext);
    EXPECT_DOUBLE_EQ(timer.lastTime(), c.expectedLast);
  }
}

// A UDP socket on the RTCP port of a destination, reading compounds.
class RtcpListener {
 public:
  explicit RtcpListener(uint16_t rtpPort) : socket_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(kLoopback);
    address.sin_port = htons(static_cast<uint16_t>(rtpPort + 1));
    bound_ = bind(socket_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  bool bound() const { return bound_; }
  // Every compound that arrives within the span.
  std::vector<RtcpCompound> collect(std::chrono::milliseconds span) {
    std::vector<RtcpCompound> compounds;
    const auto deadline = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto datagram = receive(5ms)) {
        if (auto compound = parseRtcpCompound(*datagram)) compounds.push_back(*compound);
        storage_.push_back(std::move(*datagram));  // the compound points into it
      }
    }
    return compounds;
  }
  // One datagram, or nothing within the wait (0: only what is pending).
  std::optional<std::vector<uint8_t>> receive(std::chrono::milliseconds wait) {
    timeval timeout{0, static_cast<suseconds_t>(wait.count() * 1000)};
    setsockopt(socket_.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::vector<uint8_t> buffer(2048);
    const ssize_t bytes = recv(socket_.get(), buffer.data(), buffer.size(), wait.count() == 0 ? MSG_DONTWAIT : 0);
    if (bytes < 0) return std::nullopt;
    buffer.resize(static_cast<size_t>(bytes));
    return buffer;
  }

 private:
  SocketFd socket_;
  bool bound_ = false;
  std::vector<std::vector<uint8_t>> storage_;
};

TEST(RtcpBye, SentOnlyByASessionThatSentSomething) {
  struct Case {
    const char* name;
    bool sendRtp;
    bool waitForReport;
    bool expectBye;
  };
  const Case cases[] = {
      {"never sent anything: no BYE", false, false, false},
      {"sent RTP: BYE", true, false, true},
      {"sent only its reports: BYE", false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint16_t port = pickFreePortPair();
    RtcpListener listener(port);
    ASSERT_TRUE(listener.bound());
    RTPSession session;
    auto params = fastSessionParams();
    params.SetMinimumRTCPTransmissionInterval(RTPTime(c.waitForReport ? 0.05 : 30.0));
    auto transmission = loopbackTransmission(0);
    ASSERT_EQ(session.Create(params, &transmission), 0);
    ASSERT_EQ(session.AddDestination(RTPIPv4Address(kLoopback, port)), 0);
    if (c.sendRtp) {
      const uint8_t payload[4] = {};
      ASSERT_EQ(session.SendPacket(payload, sizeof payload, 96, false, 1), 0);
    }
    if (c.waitForReport) {
      bool reported = false;
      const auto deadline = std::chrono::steady_clock::now() + 2s;
      while (!reported && std::chrono::steady_clock::now() < deadline) {
        session.WaitForIncomingData(RTPTime(0.002));
        session.Poll();
        reported = listener.receive(1ms).has_value();
      }
      ASSERT_TRUE(reported);
    }
    session.BYEDestroy(RTPTime(1.0), nullptr, 0);
    EXPECT_FALSE(session.IsActive());
    size_t byes = 0;
    for (const RtcpCompound& compound : listener.collect(150ms)) byes += compound.byes.size();
    EXPECT_EQ(byes, c.expectBye ? 1u : 0u);
  }
}

// A real session on loopback: the mean time between its reports over many
// reports is the minimum interval it was given (timing noise only adds).
TEST(RtcpTiming, SessionReportsAtTheIntendedMeanInterval) {
  const uint16_t port = pickFreePortPair();
  RtcpListener listener(port);
  ASSERT_TRUE(listener.bound());
  constexpr double kInterval = 0.04;
  RTPSession session;
  auto params = fastSessionParams();
  params.SetMinimumRTCPTransmissionInterval(RTPTime(kInterval));
  auto transmission = loopbackTransmission(0);
  ASSERT_EQ(session.Create(params, &transmission), 0);
  ASSERT_EQ(session.AddDestination(RTPIPv4Address(kLoopback, port)), 0);

  std::vector<double> arrivals;
  const auto deadline = std::chrono::steady_clock::now() + 8s;
  while (arrivals.size() < 101 && std::chrono::steady_clock::now() < deadline) {
    session.WaitForIncomingData(RTPTime(0.001));
    session.Poll();
    while (listener.receive(0ms).has_value()) arrivals.push_back(RTPTime::CurrentTime().GetDouble());
  }
  ASSERT_GE(arrivals.size(), 101u);
  // From the second report on: the first follows the halved startup minimum.
  const double mean = (arrivals[100] - arrivals[1]) / 99.0;
  EXPECT_GT(mean, 0.93 * kInterval);
  EXPECT_LT(mean, 1.2 * kInterval);
}

}  // namespace
}  // namespace vornix::rtp
