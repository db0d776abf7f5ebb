// A port pair the system picks belongs to one receiver alone. Input sockets
// carry SO_REUSEPORT so that several receivers can share a multicast port;
// with it, the kernel may hand out for port 0 a port that another
// SO_REUSEPORT socket of the same user already holds, and would then split
// one sender's datagrams between the two. The test narrows the ephemeral
// range, which only a private network namespace allows, so the outer test
// re-executes this binary under unshare.

#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "rtp_udpv4_transmission_params.h"
#include "socket_fd.h"
#include "test_support.h"
#include "udp_v4_transmitter.h"

namespace vornix::rtp {
namespace {

using namespace std::chrono_literals;
using namespace vornix::rtp::testing;

constexpr const char* kNamespaceMarker = "VORNIX_RTP_PORT_CHOICE_NETNS";
constexpr std::uint16_t kRangeStart = 40000;  // the range holds 40000 to 40003

// Another receiver's socket on a fixed port, shared as multicast listeners do.
SocketFd sharedSocketOn(std::uint16_t port) {
  SocketFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  const int yes = 1;
  ::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(port);
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) socket.reset();
  return socket;
}

TEST(PortChoiceInNamespace, DISABLED_PickedPairIsNeverOneAnotherSocketHolds) {
  ASSERT_NE(std::getenv(kNamespaceMarker), nullptr) << "must run inside the test's own network namespace";
  ASSERT_TRUE(onlyLoopbackInterface());
  {
    std::ofstream range("/proc/sys/net/ipv4/ip_local_port_range");
    range << kRangeStart << ' ' << kRangeStart + 3 << std::endl;
    if (!range.good()) GTEST_SKIP() << "the namespace's ephemeral port range cannot be set";
  }
  // The pair 40000/40001 is taken by another receiver: the only free pair
  // is 40002/40003, whichever port the kernel offers first.
  const SocketFd heldRtp = sharedSocketOn(kRangeStart);
  const SocketFd heldRtcp = sharedSocketOn(kRangeStart + 1);
  ASSERT_TRUE(heldRtp.valid() && heldRtcp.valid());

  RTPUDPv4TransmissionParams params;
  params.SetPortbase(0);
  params.SetReusePort(true);
  for (int attempt = 0; attempt < 20; ++attempt) {
    UdpV4Transmitter transmitter;
    ASSERT_EQ(transmitter.open(params), 0) << "attempt " << attempt;
    EXPECT_EQ(transmitter.rtpPort(), kRangeStart + 2) << "attempt " << attempt;
    EXPECT_EQ(transmitter.rtcpPort(), kRangeStart + 3) << "attempt " << attempt;
  }
  // A port named by the user is still shared.
  params.SetPortbase(kRangeStart);
  UdpV4Transmitter sharing;
  EXPECT_EQ(sharing.open(params), 0);
}

TEST(PortChoice, PickedPairIsNeverOneAnotherSocketHolds) {
  expectPassesInPrivateNetwork({.marker = kNamespaceMarker,
                                .gtestFilter = "PortChoiceInNamespace.*",
                                .passed = 1,
                                .timeout = 20s,
                                .needsIp = false,
                                .innerMaySkip = true});
}

}  // namespace
}  // namespace vornix::rtp
