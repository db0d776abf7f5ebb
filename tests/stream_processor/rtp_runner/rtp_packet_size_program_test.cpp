// The largest packets through the stream-processor program: every packet
// size from 16000 payload bytes up to 16384-byte datagrams, at 16 and 24
// bits, and packets of the queue's whole capacity (the largest the receiver
// takes) at 16, 24 and 32 bits, come back whole and in order. Most of these
// sizes fit no chunk size of the library, so they go through the chunk
// queue, which must assemble a whole packet behind the rest of the previous
// one every time.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <csignal>
#include <string>
#include <vector>

#include "core/audio_host.h"
#include "core/sample_format.h"
#include "runner_test_support.h"
#include "support/free_port.h"
#include "test_support.h"

#ifndef STREAM_PROCESSOR_PATH
#error "STREAM_PROCESSOR_PATH must name the program under test"
#endif

namespace vornix::rtp_runner_test {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kRtpHeaderBytes = 12;
constexpr std::size_t kSweptDatagram = 16384;
constexpr std::size_t kSmallestPayload = 16000;
constexpr int kPacketsPerSize = 50;

struct SizeCase {
  int format;
  std::size_t frames;
};

void PrintTo(const SizeCase& c, std::ostream* out) {
  *out << sampleFormatName(c.format) << " " << c.frames << " frames";
}

std::size_t bytesPerFrame(int format) { return 2 * static_cast<std::size_t>(bytesPerSample(format)); }

std::size_t largestDatagram(int format) {
  return kRtpHeaderBytes + AudioHost::queueCapacity() * bytesPerFrame(format);
}

std::vector<SizeCase> everyLargeSize() {
  std::vector<SizeCase> cases;
  for (const int format : {S16_BE, S24_BE}) {
    const std::size_t frameBytes = bytesPerFrame(format);
    const std::size_t largest = (kSweptDatagram - kRtpHeaderBytes) / frameBytes;
    for (std::size_t frames = kSmallestPayload / frameBytes; frames <= largest; ++frames) {
      cases.push_back({format, frames});
    }
  }
  return cases;
}

class LargePacketSizes : public ::testing::TestWithParam<SizeCase> {};

TEST_P(LargePacketSizes, EveryPacketComesBackWholeAndInOrder) {
  const SizeCase& c = GetParam();
  const std::size_t frameBytes = bytesPerFrame(c.format);
  ASSERT_LE(kRtpHeaderBytes + c.frames * frameBytes, largestDatagram(c.format));

  rtp::testing::TempDir dir;
  const std::uint16_t listenPort = rtp::testing::pickFreePortPair();
  const std::uint16_t jsonPort = vornix::testsupport::freeLoopbackTcpPort();
  ASSERT_TRUE(listenPort != 0 && jsonPort != 0);
  OutputCollector collector;
  ASSERT_TRUE(collector.socket().valid());
  setenv("SCHED_PRIO", "0", 1);
  const std::string log = (dir.path() / "program.log").string();
  // No lookahead delay: the processed stream is the input itself.
  rtp::testing::ChildProcess program(
      {STREAM_PROCESSOR_PATH, "-p", std::to_string(listenPort), "-P", std::to_string(collector.port()), "-j",
       std::to_string(jsonPort), "-D", dir.path().string(), "-F", sampleFormatName(c.format), "-a",
       "ESTIMATED_DELAY_FRAMES=0"},
      log);
  ASSERT_TRUE(program.started());
  ASSERT_TRUE(rtp::testing::waitForUdpPortBound(listenPort, 10s));

  const std::vector<float> input = quantise(makeSignal(kPacketsPerSize * c.frames), c.format);
  const std::vector<std::uint8_t> encoded = encodeSamples(input, c.format);
  const std::size_t packetBytes = c.frames * frameBytes;
  StreamSender sender;
  for (int i = 0; i < kPacketsPerSize; ++i) {
    // At most two packets unanswered (a packet may wait for the next to make
    // up a whole one), so the receive buffer never overflows.
    while (static_cast<int>(collector.packets.size()) + 2 < i) {
      ASSERT_TRUE(collector.waitForPackets(collector.packets.size() + 1, 5s))
          << "no answer after packet " << i << ", " << collector.packets.size() << " back";
    }
    const auto first = encoded.begin() + static_cast<std::ptrdiff_t>(i * packetBytes);
    ASSERT_TRUE(sender.send(listenPort, std::vector<std::uint8_t>(first, first + static_cast<std::ptrdiff_t>(packetBytes)),
                            static_cast<std::uint32_t>(c.frames)));
  }
  collector.waitForPackets(kPacketsPerSize - 1, 5s);
  collector.drainFor(100ms);

  program.signal(SIGTERM);
  const auto status = program.waitExit(5s);
  const auto text = rtp::testing::readFile(log);
  const std::string output(text.begin(), text.end());
  ASSERT_TRUE(status.has_value()) << output;
  EXPECT_EQ(*status, 0) << output;
  EXPECT_EQ(output.find("RTP queue"), std::string::npos) << output;

  // Only the rest of a chunk may still wait at the end: one packet short.
  ASSERT_GE(collector.packets.size(), static_cast<std::size_t>(kPacketsPerSize - 1)) << output;
  ASSERT_LE(collector.packets.size(), static_cast<std::size_t>(kPacketsPerSize));
  std::vector<std::uint8_t> received;
  for (std::size_t i = 0; i < collector.packets.size(); ++i) {
    const RtpView& packet = collector.packets[i];
    ASSERT_EQ(packet.payload.size(), packetBytes) << "packet " << i;
    ASSERT_EQ(static_cast<std::uint16_t>(packet.sequence - collector.packets[0].sequence), i) << "packet " << i;
    received.insert(received.end(), packet.payload.begin(), packet.payload.end());
  }
  for (std::size_t byte = 0; byte < received.size(); ++byte) {
    ASSERT_EQ(received[byte], encoded[byte]) << "frame " << byte / frameBytes;
  }
}

std::string caseName(const ::testing::TestParamInfo<SizeCase>& info) {
  return std::string(sampleFormatName(info.param.format)) + "_" + std::to_string(info.param.frames);
}

INSTANTIATE_TEST_SUITE_P(UpToTheLargest, LargePacketSizes, ::testing::ValuesIn(everyLargeSize()), caseName);

constexpr auto kCapacity = static_cast<std::size_t>(AudioHost::queueCapacity());
INSTANTIATE_TEST_SUITE_P(QueueCapacity, LargePacketSizes,
                         ::testing::Values(SizeCase{S16_BE, kCapacity - 2}, SizeCase{S16_BE, kCapacity},
                                           SizeCase{S24_BE, kCapacity}, SizeCase{S32_BE, kCapacity}),
                         caseName);

}  // namespace
}  // namespace vornix::rtp_runner_test
