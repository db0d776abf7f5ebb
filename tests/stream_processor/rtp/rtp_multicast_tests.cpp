// Multicast through the session layer. Joins and packets must never leave
// this machine's loopback, so the real test runs only inside a private
// network namespace that this test makes (unshare), where loopback is the
// only interface; the outer test re-executes this binary there.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "recording_session.h"
#include "rtp_session.h"
#include "test_support.h"

namespace vornix::rtp {
namespace {

using namespace std::chrono_literals;
using namespace vornix::rtp::testing;

constexpr const char* kNamespaceMarker = "VORNIX_RTP_PRIVATE_NETNS";
constexpr uint32_t kGroup = 0xEFC00709;  // 239.192.7.9

// Runs only when re-executed inside the private namespace.
TEST(MulticastInNamespace, DISABLED_GroupPacketsReachEveryJoinedSession) {
  ASSERT_NE(std::getenv(kNamespaceMarker), nullptr) << "must run inside the test's own network namespace";
  ASSERT_TRUE(onlyLoopbackInterface()) << "refusing to join a group outside a loopback-only namespace";
  ASSERT_EQ(std::system("ip link set lo up && ip route add 224.0.0.0/4 dev lo src 127.0.0.1"), 0);

  const uint16_t port = pickFreePortPair();
  // One listener on any address, one bound to the group itself; both share
  // the port through SO_REUSEPORT.
  RecordingSession anyListener, groupListener, sender;
  auto listen = [&](RecordingSession& session, uint32_t bindIp) {
    RTPUDPv4TransmissionParams transmission;
    transmission.SetPortbase(port);
    transmission.SetBindIP(bindIp);
    transmission.SetMulticastTTL(8);
    transmission.SetReusePort(true);
    ASSERT_EQ(session.Create(peerSessionParams(), &transmission), 0);
    ASSERT_EQ(session.JoinMulticastGroup(RTPIPv4Address(kGroup, port)), 0);
  };
  listen(anyListener, 0);
  listen(groupListener, kGroup);
  EXPECT_EQ(anyListener.JoinMulticastGroup(RTPIPv4Address(kGroup, port)), ERR_RTP_UDPV4TRANS_ALREADYINMULTICASTGROUP);
  EXPECT_EQ(anyListener.JoinMulticastGroup(RTPIPv4Address(kLoopback, port)), ERR_RTP_UDPV4TRANS_NOTMULTICASTADDRESS);

  RTPUDPv4TransmissionParams senderTransmission;
  senderTransmission.SetPortbase(0);
  senderTransmission.SetMulticastTTL(1);
  ASSERT_EQ(sender.Create(peerSessionParams(), &senderTransmission), 0);
  ASSERT_EQ(sender.AddDestination(RTPIPv4Address(kGroup, port)), 0);
  ASSERT_EQ(sender.JoinMulticastGroup(RTPIPv4Address(kGroup, port)), 0);
  RTPTransmissionInfo* info = sender.GetTransmissionInfo();
  ASSERT_NE(info, nullptr);
  const int loop = 1;
  EXPECT_EQ(setsockopt(static_cast<RTPUDPv4TransmissionInfo*>(info)->GetRTPSocket(), IPPROTO_IP, IP_MULTICAST_LOOP,
                       &loop, sizeof loop),
            0);
  sender.DeleteTransmissionInfo(info);

  const uint8_t payload[288] = {1, 2, 3};
  for (int i = 0; i < 5; ++i) ASSERT_EQ(sender.SendPacket(payload, sizeof payload, 96, false, 48), 0);
  ASSERT_TRUE(pollUntil({&anyListener, &groupListener, &sender},
                        [&] { return anyListener.packets.size() == 5 && groupListener.packets.size() == 5; }, 3s))
      << anyListener.packets.size() << " and " << groupListener.packets.size();
  EXPECT_EQ(anyListener.packets[0].ssrc, sender.GetLocalSSRC());
  EXPECT_EQ(anyListener.packets[4].payload[2], 3);
  // The sender hears its own packets on the group and drops them.
  EXPECT_TRUE(sender.packets.empty());
  // The sender's RTCP to the group announces it to the listeners as well.
  ASSERT_TRUE(pollUntil({&anyListener, &groupListener, &sender}, [&] {
    RTPSourceData* source = anyListener.GetSourceInfo(sender.GetLocalSSRC());
    return source && source->SR_HasInfo();
  }, 3s));
}

TEST(Multicast, JoinedSessionsReceiveGroupPacketsInPrivateNamespace) {
  expectPassesInPrivateNetwork(
      {.marker = kNamespaceMarker, .gtestFilter = "MulticastInNamespace.*", .passed = 1, .timeout = 20s});
}

}  // namespace
}  // namespace vornix::rtp
