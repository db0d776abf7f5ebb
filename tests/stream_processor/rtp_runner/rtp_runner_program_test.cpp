// The RTP mode through the stream-processor program itself, as a child
// process: packets in, processed packets back to the sender, SIGTERM ends it.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/free_port.h"
#include "core/sample_format.h"
#include "runner_test_support.h"
#include "test_support.h"

#ifndef STREAM_PROCESSOR_PATH
#error "STREAM_PROCESSOR_PATH must name the program under test"
#endif

namespace vornix::rtp_runner_test {
namespace {

using namespace std::chrono_literals;

// Starts the built program on free ports, sends it 24-bit packets of silence and collects its
// answers on a socket opened beforehand. The command line gives an answer port but no destination
// address, so the program has to learn the address from the first packet, which the last two log
// checks confirm. The log file is read once the child has been waited for, so it also holds the
// lines written during shutdown.
TEST(StreamProcessorProgram, AnswersTheSenderAndStopsOnSigterm) {
  rtp::testing::TempDir dir;
  const std::uint16_t listenPort = rtp::testing::pickFreePortPair();
  const std::uint16_t answerPort = rtp::testing::pickFreePortPair();
  const std::uint16_t jsonPort = vornix::testsupport::freeLoopbackTcpPort();
  ASSERT_TRUE(listenPort != 0 && answerPort != 0 && jsonPort != 0);
  OutputCollector collector(answerPort);
  ASSERT_TRUE(collector.socket().valid());

  setenv("SCHED_PRIO", "0", 1);
  const std::string log = (dir.path() / "program.log").string();
  rtp::testing::ChildProcess program({STREAM_PROCESSOR_PATH, "-p", std::to_string(listenPort), "-P",
                                      std::to_string(answerPort), "-j", std::to_string(jsonPort), "-D",
                                      dir.path().string(), "-F", "S24_BE", "-f", "96"},
                                     log);
  ASSERT_TRUE(program.started());
  // UDP does not resend, so packets sent before the program has bound its port would be lost and
  // answers would be missing.
  ASSERT_TRUE(rtp::testing::waitForUdpPortBound(listenPort, 10s));

  // 48-frame packets, two of them for each 96-frame answer.
  StreamSender sender;
  // A frame is 6 bytes, two channels of 3 bytes each. The 20 packets hold 960 frames, which make
  // 10 answers of 96 frames, half as many as were sent.
  const std::vector<std::vector<std::uint8_t>> payloads(20, std::vector<std::uint8_t>(48 * 6, 0));
  EXPECT_TRUE(sendPaced(sender, listenPort, payloads, 48, collector, 0.5)) << collector.packets.size();
  for (const RtpView& answer : collector.packets) {
    EXPECT_EQ(answer.payload.size(), 96u * 6);
    EXPECT_EQ(answer.payloadType, 96);
  }

  program.signal(SIGTERM);
  const auto status = program.waitExit(5s);
  const auto text = rtp::testing::readFile(log);
  const std::string output(text.begin(), text.end());
  // This must stay fatal, because the next check dereferences the status.
  ASSERT_TRUE(status.has_value()) << output;
  EXPECT_EQ(*status, 0) << output;
  EXPECT_NE(output.find(" Waiting to receive RTP to configure RTP sender"), std::string::npos) << output;
  EXPECT_NE(output.find(" Received RTP, configure RTP sender now to send to 127.0.0.1"), std::string::npos)
      << output;
}

}  // namespace
}  // namespace vornix::rtp_runner_test
