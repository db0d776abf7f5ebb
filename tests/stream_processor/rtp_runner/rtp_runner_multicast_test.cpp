// Multicast sources and destinations, and a reply destination that follows
// its sender. Joins and packets must never leave this machine's loopback, so
// the real tests run only inside a private network namespace that this test
// makes (unshare), where loopback is the only interface; the outer test
// re-executes this binary there.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/sample_format.h"
#include "runner_test_support.h"
#include "stream_processor/rtp_runner.h"
#include "test_support.h"

namespace vornix::rtp_runner_test {
namespace {

using namespace std::chrono_literals;

// Environment variable that marks the re-executed process. The outer test hands its name to the
// helper, and enterPrivateNetwork refuses to go on without it.
constexpr const char* kNamespaceMarker = "VORNIX_RTP_RUNNER_PRIVATE_NETNS";
constexpr std::uint32_t kSourceGroup = 0xEFC00005;       // 239.192.0.5, Livewire channel 5
constexpr std::uint32_t kDestinationGroup = 0xEFC00006;  // 239.192.0.6
constexpr std::uint32_t kSecondLoopback = 0x7F000002;    // 127.0.0.2

// The checks come before the command that changes routes, so the host's own network is not altered
// when the test is started by hand outside the namespace.
void enterPrivateNetwork() {
  ASSERT_NE(std::getenv(kNamespaceMarker), nullptr) << "must run inside the test's own network namespace";
  ASSERT_TRUE(rtp::testing::onlyLoopbackInterface()) << "refusing multicast outside a loopback-only namespace";
  // The tests of this suite share one process and namespace; adding the same route a second time
  // would make ip fail, so it is done once.
  static bool routed = false;
  if (!routed) {
    ASSERT_EQ(std::system("ip link set lo up && ip route add 224.0.0.0/4 dev lo src 127.0.0.1"), 0);
    routed = true;
  }
}

// Takes the group in host byte order and joins it on the loopback interface explicitly. The
// membership lasts as long as the socket is open.
bool joinGroup(UdpSocket& socket, std::uint32_t group) {
  ip_mreq membership{};
  membership.imr_multiaddr.s_addr = htonl(group);
  membership.imr_interface.s_addr = htonl(kLoopback);
  return setsockopt(socket.fd(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) == 0;
}

// The DISABLED_ prefix keeps an ordinary run from starting this test outside the namespace.
// Packets sent to one group must come back on another.
TEST(MulticastInNamespace, DISABLED_GroupInGroupOut) {
  enterPrivateNetwork();
  LogRecorder log;
  const std::uint16_t destinationPort = rtp::testing::pickFreePortPair();
  UdpSocket listener(destinationPort, 0);
  ASSERT_TRUE(listener.valid());
  ASSERT_TRUE(joinGroup(listener, kDestinationGroup));

  RunnerSetup setup;
  setup.sourceAddress = kSourceGroup;
  setup.destinationAddress = kDestinationGroup;
  setup.destinationPort = destinationPort;
  setup.sampleFormat = S24_BE;
  RunningRunner running(setup, log);
  ASSERT_TRUE(running.ready());
  // The sender is set up after the receiver, on the runner's thread.
  EXPECT_TRUE(log.waitFor("  Allowed to send loopback multicast", 5s));
  // Read after the wait above, since by then the sender's setup has logged its lines; counting
  // earlier could miss some.
  EXPECT_TRUE(log.has(LogLevel::VERB5, " Joined multicast group"));
  EXPECT_EQ(log.count("  Joining multicast group..."), 2u);
  EXPECT_TRUE(log.has(LogLevel::VERB4, "  Allowed to send loopback multicast"));

  StreamSender sender;
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(sender.socket().sendTo(running.listenPort(),
                                       makeRtp(96, static_cast<std::uint16_t>(i), 64u * static_cast<std::uint32_t>(i),
                                               sender.ssrc, std::vector<std::uint8_t>(64 * 6, 0)),
                                       kSourceGroup));
    auto answer = listener.receive(3s);
    ASSERT_TRUE(answer.has_value()) << "packet " << i;
    auto view = parseRtp(*answer);
    ASSERT_TRUE(view.has_value());
    EXPECT_EQ(view->payload.size(), 64u * 6);
  }
  EXPECT_EQ(running.stop(), 0);
}

TEST(MulticastInNamespace, DISABLED_ReplyFollowsTheSendersAddress) {
  enterPrivateNetwork();
  LogRecorder log;
  const std::uint16_t answerPort = rtp::testing::pickFreePortPair();
  // Two sockets share the port number on different addresses, so the socket that receives an
  // answer shows which address the runner replied to.
  UdpSocket first(answerPort, kLoopback), second(answerPort, kSecondLoopback);
  ASSERT_TRUE(first.valid() && second.valid());
  RunnerSetup setup;
  setup.destinationPort = answerPort;
  RunningRunner running(setup, log);
  ASSERT_TRUE(running.ready());

  UdpSocket fromFirst(0, kLoopback), fromSecond(0, kSecondLoopback);
  const std::vector<std::uint8_t> payload(256, 0);
  std::uint16_t sequence = 0;
  for (int round = 0; round < 2; ++round) {
    // The sequence and SSRC run on across both senders, so only the source address changes. Four
    // turns go .1, .2, .1, .2: the first configures the sender, and the other three are the two
    // changes to .2 and one to .1 counted below.
    for (auto [from, to] : {std::pair{&fromFirst, &first}, std::pair{&fromSecond, &second}}) {
      // Another sender is followed once the one before has been silent
      // past the stream rule (20 ms for these packets).
      std::this_thread::sleep_for(60ms);
      ASSERT_TRUE(from->sendTo(running.listenPort(), makeRtp(96, sequence, sequence * 64u, 0x5151, payload)));
      ++sequence;
      EXPECT_TRUE(to->receive(3s).has_value()) << "round " << round << " sequence " << sequence;
    }
  }
  EXPECT_EQ(running.stop(), 0);
  EXPECT_EQ(log.count(" Received RTP, configure RTP sender now to send to 127.0.0.1"), 1u);
  EXPECT_EQ(log.count(" Source RTP IP changed, RTP sender will now send to 127.0.0.2"), 2u);
  EXPECT_EQ(log.count(" Source RTP IP changed, RTP sender will now send to 127.0.0.1"), 1u);
}

TEST(Multicast, RunsInAPrivateNetworkNamespace) {
  // passed must equal the number of MulticastInNamespace tests, so a test added to that suite
  // needs it raised.
  rtp::testing::expectPassesInPrivateNetwork(
      {.marker = kNamespaceMarker, .gtestFilter = "MulticastInNamespace.*", .passed = 2, .timeout = 40s});
}

}  // namespace
}  // namespace vornix::rtp_runner_test
