// How the RTP mode of the stream-processor program starts: a unicast listen
// port belongs to one processor (a second one, or one on a port that another
// socket holds, ends at once with an error that names the port and status
// 255), a port the system chooses is logged, and several processors still
// share one multicast group, each getting every packet. Multicast runs only
// inside a private network namespace that this test makes (unshare), where
// loopback is the only interface; the outer test re-executes this binary
// there.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "runner_test_support.h"
#include "support/child_process.h"
#include "support/free_port.h"
#include "test_support.h"

#ifndef STREAM_PROCESSOR_PATH
#error "STREAM_PROCESSOR_PATH must name the program under test"
#endif

namespace vornix::rtp_runner_test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kNamespaceMarker = "VORNIX_RTP_START_PRIVATE_NETNS";
constexpr std::size_t kPacketBytes = 64 * 4;  // 64 frames of 16-bit stereo

// The program with `options`, standard error captured.
std::unique_ptr<testsupport::ChildProcess> startProgram(std::vector<std::string> options) {
  testsupport::ChildOptions child;
  child.arguments = {STREAM_PROCESSOR_PATH, "-j", std::to_string(testsupport::freeLoopbackTcpPort())};
  child.arguments.insert(child.arguments.end(), options.begin(), options.end());
  child.exactEnvironment = testsupport::sanitizerEnvironment();
  child.exactEnvironment->push_back("STATE_DIR=");
  child.exactEnvironment->push_back("SCHED_PRIO=0");
  child.stdoutTarget = testsupport::Output::discard();
  child.terminateWithParent = true;
  return std::make_unique<testsupport::ChildProcess>(std::move(child));
}

// The exit status once the program ended within `limit`; empty when it did
// not (it is then killed).
std::optional<int> exitWithin(testsupport::ChildProcess& program, std::chrono::milliseconds limit) {
  const std::optional<int> status = program.waitForExit(limit);
  if (!status) {
    program.kill();
    return std::nullopt;
  }
  return testsupport::exitCodeOrSignal(*status);
}

enum class Holder { AnotherProcessor, PlainSocket, PlainSocketOnRtcpPort };

struct PortInUseCase {
  const char* name;
  Holder holder;
};

void PrintTo(const PortInUseCase& c, std::ostream* out) { *out << c.name; }

class UnicastPortInUse : public ::testing::TestWithParam<PortInUseCase> {};

TEST_P(UnicastPortInUse, TheSecondEndsAtOnceNamingThePort) {
  const PortInUseCase& c = GetParam();
  const std::uint16_t port = rtp::testing::pickFreePortPair();
  ASSERT_NE(port, 0);
  std::unique_ptr<testsupport::ChildProcess> first;
  std::optional<UdpSocket> plain;
  switch (c.holder) {
    case Holder::AnotherProcessor:
      first = startProgram({"-p", std::to_string(port), "-I", "127.0.0.1", "-P", "9"});
      ASSERT_TRUE(first->started());
      ASSERT_TRUE(rtp::testing::waitForUdpPortBound(port, 10s)) << first->stderrText();
      break;
    case Holder::PlainSocket:
      plain.emplace(port, 0);
      break;
    case Holder::PlainSocketOnRtcpPort:
      plain.emplace(static_cast<std::uint16_t>(port + 1), 0);
      break;
  }
  if (plain) {
    ASSERT_TRUE(plain->valid());
  }

  const auto second = startProgram({"-p", std::to_string(port), "-I", "127.0.0.1", "-P", "9"});
  ASSERT_TRUE(second->started());
  const std::optional<int> status = exitWithin(*second, 5s);
  const std::string err = second->stderrText();
  ASSERT_TRUE(status.has_value()) << "still running 5 s after its start\n" << err;
  EXPECT_EQ(*status, 255) << err;
  const std::string expected = "FATAL ERROR: creating RTP receiver: The port is already in use (RTP port base or "
                               "RTCP port base + 1) - UDP listen port " +
                               std::to_string(port) + ", RTCP " + std::to_string(port + 1);
  EXPECT_NE(err.find(expected), std::string::npos) << err;
  EXPECT_NE(err.find("INFO  Audio ended status -1"), std::string::npos) << err;

  if (first) {
    // The first one still runs, and a stop ends it normally.
    EXPECT_TRUE(first->running());
    first->sendSignal(SIGTERM);
    EXPECT_EQ(exitWithin(*first, 10s), std::optional<int>(0)) << first->stderrText();
  }
}

INSTANTIATE_TEST_SUITE_P(Holders, UnicastPortInUse,
                         ::testing::Values(PortInUseCase{"AnotherProcessor", Holder::AnotherProcessor},
                                           PortInUseCase{"PlainSocket", Holder::PlainSocket},
                                           PortInUseCase{"PlainSocketOnRtcpPort", Holder::PlainSocketOnRtcpPort}),
                         [](const auto& info) { return std::string(info.param.name); });

// With -p 0 the system chooses the pair; the log says which, and that port
// takes the stream.
TEST(SystemChosenPort, IsLoggedAndTakesTheStream) {
  OutputCollector collector;
  ASSERT_TRUE(collector.socket().valid());
  const auto program = startProgram({"-p", "0", "-I", "127.0.0.1", "-P", std::to_string(collector.port())});
  ASSERT_TRUE(program->started());
  ASSERT_TRUE(program->waitForStderr("(chosen by the system)", 10s)) << program->stderrText();
  std::smatch found;
  const std::string err = program->stderrText();
  ASSERT_TRUE(std::regex_search(err, found, std::regex("INFO  Using RTP source port ([0-9]+) \\(chosen by the system\\)")))
      << err;
  const auto port = static_cast<std::uint16_t>(std::stoi(found[1].str()));
  EXPECT_NE(port, 0);
  StreamSender sender;
  ASSERT_TRUE(sender.send(port, std::vector<std::uint8_t>(kPacketBytes, 0), 64));
  EXPECT_TRUE(collector.waitForPackets(1, 5s));
  program->sendSignal(SIGTERM);
  EXPECT_EQ(exitWithin(*program, 10s), std::optional<int>(0)) << program->stderrText();
}

// ---- multicast, in the test's own network namespace -------------------------

void enterPrivateNetwork() {
  ASSERT_NE(std::getenv(kNamespaceMarker), nullptr) << "must run inside the test's own network namespace";
  ASSERT_TRUE(rtp::testing::onlyLoopbackInterface()) << "refusing multicast outside a loopback-only namespace";
  ASSERT_EQ(std::system("ip link set lo up && ip route add 224.0.0.0/4 dev lo src 127.0.0.1"), 0);
}

// Two processors on one group and port, each relaying to its own collector:
// both get every packet of the stream.
TEST(MulticastStartInNamespace, DISABLED_TwoProcessorsOnOneGroupEachGetEveryPacket) {
  enterPrivateNetwork();
  constexpr std::uint32_t kGroup = 0xEF010203;  // 239.1.2.3
  constexpr int kPackets = 2000;
  const std::uint16_t port = rtp::testing::pickFreePortPair();
  OutputCollector first, second;
  std::unique_ptr<testsupport::ChildProcess> programs[2];
  OutputCollector* collectors[2] = {&first, &second};
  for (int i = 0; i < 2; ++i) {
    programs[i] = startProgram(
        {"-vvvvv", "-i", "239.1.2.3", "-p", std::to_string(port), "-I", "127.0.0.1", "-P", std::to_string(collectors[i]->port())});
    ASSERT_TRUE(programs[i]->started());
    ASSERT_TRUE(programs[i]->waitForStderr(" Joined multicast group", 10s)) << programs[i]->stderrText();
  }
  StreamSender sender;
  for (int i = 0; i < kPackets; ++i) {
    ASSERT_TRUE(sender.socket().sendTo(port,
                                       makeRtp(96, sender.sequence++, sender.timestamp, sender.ssrc,
                                               std::vector<std::uint8_t>(kPacketBytes, 0)),
                                       kGroup));
    sender.timestamp += 64;
    // At most a few unanswered on each side, so no receive buffer overflows.
    for (OutputCollector* collector : collectors) {
      while (static_cast<int>(collector->packets.size()) + 16 < i) {
        ASSERT_TRUE(collector->waitForPackets(collector->packets.size() + 1, 5s)) << "packet " << i;
      }
    }
  }
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(collectors[i]->waitForPackets(kPackets, 5s)) << collectors[i]->packets.size();
    programs[i]->sendSignal(SIGTERM);
    EXPECT_EQ(exitWithin(*programs[i], 10s), std::optional<int>(0)) << programs[i]->stderrText();
    EXPECT_EQ(collectors[i]->packets.size(), static_cast<std::size_t>(kPackets));
  }
}

TEST(MulticastStart, RunsInAPrivateNetworkNamespace) {
  rtp::testing::expectPassesInPrivateNetwork(
      {.marker = kNamespaceMarker, .gtestFilter = "MulticastStartInNamespace.*", .passed = 1, .timeout = 60s});
}

}  // namespace
}  // namespace vornix::rtp_runner_test
