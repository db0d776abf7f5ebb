// Audio through the running runner: every sample format on the direct path
// and on the queue path comes back as the input delayed by the library's
// delay; the instance follows the stream's frame count; a real FFmpeg
// sender is answered.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>
#include <string>
#include <vector>

#include "core/sample_format.h"
#include "runner_test_support.h"
#include "stream_processor/rtp_runner.h"
#include "test_support.h"
#include "vornix.h"

namespace vornix::rtp_runner_test {
namespace {

using namespace std::chrono_literals;

// One row of the direct and queue path table. With sendFrames 0 each answer has the size of the
// received packet; with 96 over 48-frame packets, two inputs fill one answer, hence
// outputsPerInput 0.5.
struct AudioCase {
  const char* name;
  int format;
  std::uint16_t framesPerPacket;  // received
  std::uint16_t sendFrames;       // -f, 0 = as received
  double outputsPerInput;
  const char* recreationLine;     // expected once, or null for none
};

void PrintTo(const AudioCase& c, std::ostream* out) { *out << c.name; }

class AudioThroughRunner : public ::testing::TestWithParam<AudioCase> {};

// Sends a known signal in equal packets, joins the decoded answers into one stream and compares it
// sample by sample with the input shifted by the delay the final instance reports.
TEST_P(AudioThroughRunner, ComesBackAsTheInputDelayedByTheLibrary) {
  const AudioCase& c = GetParam();
  LogRecorder log;
  OutputCollector collector;
  RunnerSetup setup;
  setup.destinationPort = collector.port();
  setup.sampleFormat = c.format;
  setup.sendFrames = c.sendFrames;
  RunningRunner running(setup, log);
  ASSERT_TRUE(running.ready());

  constexpr std::size_t kPackets = 48;
  // Quantising first rounds the signal to values the wire format can hold, so encoding and
  // decoding lose nothing and the comparison below can demand exact equality instead of a
  // tolerance.
  const std::vector<float> signal = quantise(makeSignal(kPackets * c.framesPerPacket), c.format);
  // Samples are interleaved stereo, so a 64-frame packet takes 128 of them: packet 0 covers
  // samples 0 to 127, packet 1 covers 128 to 255.
  const std::size_t packetSamples = 2u * c.framesPerPacket;
  std::vector<std::vector<std::uint8_t>> payloads;
  for (std::size_t i = 0; i < kPackets; ++i) {
    payloads.push_back(encodeSamples(
        std::vector<float>(signal.begin() + static_cast<std::ptrdiff_t>(i * packetSamples),
                           signal.begin() + static_cast<std::ptrdiff_t>((i + 1) * packetSamples)),
        c.format));
  }
  StreamSender sender;
  // Pacing needs the expected ratio of answers to inputs: if 1.0 were given for the 48-to-96
  // cases, the sender would count on twice the answers that two-into-one packing can give.
  ASSERT_TRUE(sendPaced(sender, running.listenPort(), payloads, c.framesPerPacket, collector, c.outputsPerInput))
      << collector.packets.size() << " answers";
  collector.drainFor(50ms);
  ASSERT_EQ(running.stop(), 0);

  const std::uint16_t sentFrames = c.sendFrames != 0 ? c.sendFrames : c.framesPerPacket;
  std::vector<float> output;
  for (const RtpView& packet : collector.packets) {
    // Two channels per frame: 96 sent frames of 24-bit audio must make a payload of 96 * 2 * 3 =
    // 576 bytes. A wrong size stops here, before the samples are joined.
    ASSERT_EQ(packet.payload.size(), static_cast<std::size_t>(sentFrames) * 2 * bytesPerSample(c.format));
    const std::vector<float> samples = decodeSamples(packet.payload, c.format);
    output.insert(output.end(), samples.begin(), samples.end());
  }
  // The instance is fetched through the holder after the run, because a re-creation replaces the
  // one made at startup; the delay and chunk size checked below must belong to the instance in use
  // at the end.
  ProcessHandle instance = running.runner().instanceHolder()->instance;
  ASSERT_NE(instance, nullptr);
  const std::size_t delay = vornix_GetEstimatedDelay(instance);
  // The delay counts frames and the output counts samples, hence the factor 2. Requiring over 64
  // frames beyond the delay keeps the loop below from passing on leading silence alone.
  ASSERT_GT(output.size(), 2 * delay + 2 * 64);
  for (std::size_t i = 0; i < output.size(); ++i) {
    // The first 2 * delay samples are the silence of a fresh instance. After them, output sample 2
    // * delay is signal[0], the next is signal[1], and so on, with left and right staying in step.
    const float expected = i < 2 * delay ? 0.0f : signal[i - 2 * delay];
    ASSERT_EQ(output[i], expected) << "sample " << i << " (frame " << i / 2 << ")";
  }
  if (c.recreationLine != nullptr) {
    EXPECT_EQ(log.count(c.recreationLine), 1u);
  } else {
    EXPECT_TRUE(log.texts({"Re-creating"}).empty());
  }
  // With a fixed sent size the chunk follows that size, not the received one: the 48-to-96 cases
  // must end at 96, and without any re-creation logged, while the plain 48-frame case ends at 48.
  EXPECT_EQ(vornix_GetProcessChunkFrames(instance), c.sendFrames != 0 ? c.sendFrames : c.framesPerPacket);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, AudioThroughRunner,
    ::testing::Values(AudioCase{"DirectS16BE", S16_BE, 64, 0, 1.0, nullptr},
                      AudioCase{"DirectS24BE", S24_BE, 64, 0, 1.0, nullptr},
                      AudioCase{"DirectF32BE", F32_BE, 64, 0, 1.0, nullptr},
                      AudioCase{"DirectS16LE", S16_LE, 64, 0, 1.0, nullptr},
                      AudioCase{"DirectS24LE", S24_LE, 64, 0, 1.0, nullptr},
                      AudioCase{"DirectS32BE", S32_BE, 64, 0, 1.0, nullptr},
                      AudioCase{"DirectF32LE", F32_LE, 64, 0, 1.0, nullptr},
                      // The first packet re-creates the 64-frame instance for 48.
                      AudioCase{"Recreated48S24BE", S24_BE, 48, 0, 1.0,
                                "Re-creating instance for chunk size 48 instead of 64"},
                      // Two received packets make one sent packet.
                      AudioCase{"Queued96From48S24BE", S24_BE, 48, 96, 0.5, nullptr},
                      AudioCase{"Queued96From48F32BE", F32_BE, 48, 96, 0.5, nullptr}),
    [](const ::testing::TestParamInfo<AudioCase>& info) { return std::string(info.param.name); });

// ---- the instance follows a changed frame count --------------------------------

struct RecreateCase {
  const char* name;
  std::vector<std::pair<int, std::uint16_t>> runs;  // (packets, frames per packet)
  std::size_t recreations;
  unsigned finalChunk;
};

void PrintTo(const RecreateCase& c, std::ostream* out) { *out << c.name; }

class FrameCountChange : public ::testing::TestWithParam<RecreateCase> {};

// Plays the runs of a row as one stream and checks how often the instance was replaced. The audio
// is silence, since only the log and the final chunk size matter here.
TEST_P(FrameCountChange, RecreatesOnlyAfterMoreThanTwentyPackets) {
  const RecreateCase& c = GetParam();
  LogRecorder log;
  OutputCollector collector;
  RunnerSetup setup;
  setup.destinationPort = collector.port();
  RunningRunner running(setup, log);
  ASSERT_TRUE(running.ready());
  // One sender serves all runs, so the packet size changes within a single stream and is not
  // mistaken for a new sender starting.
  StreamSender sender;
  for (const auto& [count, frames] : c.runs) {
    // Four bytes a frame are two 16-bit channels, so a 96-frame packet carries 384 zero bytes.
    const std::vector<std::vector<std::uint8_t>> payloads(static_cast<std::size_t>(count),
                                                          std::vector<std::uint8_t>(frames * 4u, 0));
    // The ratio is below one because packets that do not match the current chunk go through the
    // queue, where frames can wait for later ones; an answer per packet cannot be counted on
    // during a size change.
    ASSERT_TRUE(sendPaced(sender, running.listenPort(), payloads, frames, collector, 0.6));
  }
  collector.drainFor(50ms);
  ASSERT_EQ(running.stop(), 0);
  EXPECT_EQ(log.texts({"Re-creating"}).size(), c.recreations);
  EXPECT_EQ(vornix_GetProcessChunkFrames(running.runner().instanceHolder()->instance), c.finalChunk);
}

// The rows sit on both sides of the limit. Twenty packets of 96 followed by 64 leave the instance
// alone; the 21st of 96 replaces it, and three more cause no second replacement. In BackToTheChunk
// both runs of 25 pass the limit, so the instance goes 64 to 96 and back to 64, two re-creations.
INSTANTIATE_TEST_SUITE_P(
    Runs, FrameCountChange,
    ::testing::Values(RecreateCase{"TwentyOneOfANewCount", {{10, 64}, {21, 96}, {3, 96}}, 1, 96},
                      RecreateCase{"TwentyOfANewCount", {{10, 64}, {20, 96}, {5, 64}}, 0, 64},
                      RecreateCase{"BackToTheChunk", {{5, 64}, {25, 96}, {25, 64}}, 2, 64},
                      // 100 frames fit no listed chunk: one re-creation for
                      // the first packet, none later however long it runs.
                      RecreateCase{"NoFittingChunk", {{30, 100}}, 1, 64}),
    [](const ::testing::TestParamInfo<RecreateCase>& info) { return std::string(info.param.name); });

// ---- a real sender ------------------------------------------------------------------

// Real senders of a known signal, 240 frames a packet, paced by their own
// clocks: the answers carry every sample of it, delayed by the library.
struct PeerSenderCase {
  const char* name;
  const char* program;   // skipped when not installed
  const char* element;   // a GStreamer element it needs, or null
  int format;
  // Must be a multiple of 240, because the test expects frames / 240 packets and an output as long
  // as the signal: 24000 gives 100 packets and 9600 gives 40.
  std::size_t frames;
  // The sender's command line for a raw file of the signal and a port.
  std::vector<std::string> (*command)(const std::string& source, std::uint16_t port);
};

void PrintTo(const PeerSenderCase& c, std::ostream* out) { *out << c.name; }

// The raw file has no header, so format, rate and channels are given before -i. -re reads at
// playback speed instead of in a burst, and asetnsamples regroups the audio into 240-frame blocks,
// with p=0 so that a short last block would not be padded.
std::vector<std::string> ffmpegCommand(const std::string& source, std::uint16_t port) {
  const std::string url = "rtp://127.0.0.1:" + std::to_string(port) + "?rtcpport=" + std::to_string(port + 1);
  return {"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-re", "-f", "s16be", "-ar", "48000",
          "-ac", "2", "-i", source, "-af", "asetnsamples=n=240:p=0", "-c:a", "pcm_s16be", "-payload_type", "96",
          "-f", "rtp", url};
}

// A blocksize of 1440 bytes is 240 frames of 6 bytes, and max-ptime is in nanoseconds, 5 ms or 240
// frames at 48 kHz. With the 12-byte RTP header a packet takes 1452 bytes and fits the MTU, so
// each block read stays one packet. sync=true paces sending by the clock.
std::vector<std::string> gstreamerCommand(const std::string& source, std::uint16_t port) {
  return {"gst-launch-1.0", "-q", "filesrc", "location=" + source, "blocksize=1440", "!", "rawaudioparse",
          "use-sink-caps=false", "format=pcm", "pcm-format=s24be", "sample-rate=48000", "num-channels=2", "!",
          "rtpL24pay", "pt=96", "mtu=1500", "max-ptime=5000000", "!", "udpsink", "host=127.0.0.1", "bind-address=127.0.0.1",
          "port=" + std::to_string(port), "sync=true"};
}

class PeerSender : public ::testing::TestWithParam<PeerSenderCase> {};

TEST_P(PeerSender, IsAnsweredWithEverySampleDelayedByTheLibrary) {
  const PeerSenderCase& c = GetParam();
  if (!rtp::testing::programAvailable(c.program)) GTEST_SKIP() << c.program << " not installed";
  // gst-inspect-1.0 exits non-zero for an unknown element, so an installation without the needed
  // plugin skips the test instead of failing it.
  if (c.element != nullptr &&
      std::system(("gst-inspect-1.0 " + std::string(c.element) + " >/dev/null 2>&1").c_str()) != 0) {
    GTEST_SKIP() << c.element << " missing";
  }
  constexpr std::size_t kPacketFrames = 240;
  const std::vector<float> signal = quantise(makeSignal(c.frames), c.format);
  rtp::testing::TempDir dir;
  const auto source = dir.path() / "signal.raw";
  rtp::testing::writeFile(source, encodeSamples(signal, c.format));

  LogRecorder log;
  OutputCollector collector;
  RunnerSetup setup;
  setup.destinationPort = collector.port();
  setup.sampleFormat = c.format;
  RunningRunner running(setup, log);
  ASSERT_TRUE(running.ready());

  // Started only once the runner is ready: the sender does not wait for a listener, and packets
  // sent earlier would be lost and break the exact count below.
  rtp::testing::ChildProcess sender(c.command(source.string(), running.listenPort()),
                                    (dir.path() / "sender.log").string());
  ASSERT_TRUE(sender.started());
  const auto status = sender.waitExit(15s);
  const auto senderLog = rtp::testing::readFile(dir.path() / "sender.log");
  ASSERT_TRUE(status.has_value()) << std::string(senderLog.begin(), senderLog.end());
  ASSERT_EQ(*status, 0) << std::string(senderLog.begin(), senderLog.end());
  const std::size_t packets = c.frames / kPacketFrames;
  // The result is not checked here, since the exact count is asserted after the stop. The extra
  // drain lets surplus answers arrive too, so both too few and too many packets fail.
  collector.waitForPackets(packets, 2s);
  collector.drainFor(100ms);
  ASSERT_EQ(running.stop(), 0);

  EXPECT_EQ(log.count("Re-creating instance for chunk size 240 instead of 64"), 1u);
  ASSERT_EQ(collector.packets.size(), packets);
  std::vector<float> output;
  for (const RtpView& packet : collector.packets) {
    ASSERT_EQ(packet.payload.size(), kPacketFrames * 2 * static_cast<std::size_t>(bytesPerSample(c.format)));
    const std::vector<float> samples = decodeSamples(packet.payload, c.format);
    output.insert(output.end(), samples.begin(), samples.end());
  }
  const std::size_t delay = vornix_GetEstimatedDelay(running.runner().instanceHolder()->instance);
  ASSERT_EQ(output.size(), signal.size());
  for (std::size_t i = 0; i < output.size(); ++i) {
    const float expected = i < 2 * delay ? 0.0f : signal[i - 2 * delay];
    ASSERT_EQ(output[i], expected) << "sample " << i << " (frame " << i / 2 << ")";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Programs, PeerSender,
    ::testing::Values(
        // Half a second of 16-bit audio, re-blocked to 240-frame packets.
        PeerSenderCase{"Ffmpeg", "ffmpeg", nullptr, S16_BE, 24000, ffmpegCommand},
        // 200 ms of 24-bit audio, packets of at most 5 ms (240 frames).
        PeerSenderCase{"Gstreamer", "gst-launch-1.0", "rawaudioparse", S24_BE, 9600, gstreamerCommand}),
    [](const ::testing::TestParamInfo<PeerSenderCase>& info) { return std::string(info.param.name); });

// The opposite direction: the runner's output is unpacked by GStreamer into a raw file, which must
// hold the delayed input, so an independent receiver judges the RTP packets.
TEST(GstreamerReceiver, DepayloadsTheProcessedStream) {
  if (!rtp::testing::programAvailable("gst-launch-1.0")) GTEST_SKIP() << "GStreamer not installed";
  if (std::system("gst-inspect-1.0 rtpL16depay >/dev/null 2>&1") != 0) GTEST_SKIP() << "rtpL16depay missing";
  constexpr int kPackets = 40;
  rtp::testing::TempDir dir;
  const std::uint16_t destination = rtp::testing::pickFreePortPair();
  ASSERT_NE(destination, 0);
  const auto raw = dir.path() / "received.raw";
  // num-buffers ends the pipeline after 40 packets, so its exit shows that all of them arrived;
  // one lost packet leaves it waiting until waitExit gives up. The caps are spelled out because
  // udpsrc cannot tell the payload type from the datagrams.
  rtp::testing::ChildProcess gst(
      {"gst-launch-1.0", "-q", "udpsrc", "address=127.0.0.1", "port=" + std::to_string(destination),
       "num-buffers=" + std::to_string(kPackets),
       "caps=application/x-rtp,media=audio,clock-rate=48000,encoding-name=L16,channels=2,payload=96", "!",
       "rtpL16depay", "!", "filesink", "location=" + raw.string()},
      (dir.path() / "gst.log").string());
  ASSERT_TRUE(gst.started());
  // The receiver must be bound before the first answer is sent, or early packets vanish and the
  // count of 40 is never reached.
  ASSERT_TRUE(rtp::testing::waitForUdpPortBound(destination, 10s));

  LogRecorder log;
  RunnerSetup setup;
  setup.destinationAddress = kLoopback;
  setup.destinationPort = destination;
  RunningRunner running(setup, log);
  ASSERT_TRUE(running.ready());
  const std::vector<float> signal = quantise(makeSignal(kPackets * 64), S16_BE);
  StreamSender sender;
  for (int i = 0; i < kPackets; ++i) {
    const auto first = signal.begin() + static_cast<std::ptrdiff_t>(i) * 128;
    ASSERT_TRUE(sender.send(running.listenPort(), encodeSamples(std::vector<float>(first, first + 128), S16_BE), 64));
    // No collector sees the answers here, so a fixed pause does the pacing: 64 frames last about
    // 1.33 ms at 48 kHz, and 2 ms keeps the sender slightly slower than real time.
    std::this_thread::sleep_for(2ms);
  }
  // Waits for the receiver before stopping the runner, so that the last packets are still
  // processed and answered.
  const auto status = gst.waitExit(10s);
  ASSERT_EQ(running.stop(), 0);
  const auto gstLog = rtp::testing::readFile(dir.path() / "gst.log");
  ASSERT_TRUE(status.has_value()) << std::string(gstLog.begin(), gstLog.end());
  ASSERT_EQ(*status, 0) << std::string(gstLog.begin(), gstLog.end());

  const std::vector<float> output = decodeSamples(rtp::testing::readFile(raw), S16_BE);
  ASSERT_EQ(output.size(), signal.size());
  const std::size_t delay = vornix_GetEstimatedDelay(running.runner().instanceHolder()->instance);
  for (std::size_t i = 0; i < output.size(); ++i) {
    const float expected = i < 2 * delay ? 0.0f : signal[i - 2 * delay];
    ASSERT_EQ(output[i], expected) << "sample " << i;
  }
}

}  // namespace
}  // namespace vornix::rtp_runner_test
