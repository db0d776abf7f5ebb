// The session layer against real RTP peers on loopback: FFmpeg's RTP muxer
// and GStreamer's L24 payloader as senders, GStreamer's L24 depayloader and
// FFmpeg (reading an SDP file) as receivers. Each peer is a child process,
// bounded in time and killed when the test ends.

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "recording_session.h"
#include "rtp_session.h"
#include "test_support.h"

namespace vornix::rtp {
namespace {

using namespace std::chrono_literals;
using namespace vornix::rtp::testing;

constexpr size_t kFramesPerPacket = 48;  // 1 ms at 48 kHz
// Two channels of 3 bytes each, so a full packet carries 48 * 6 = 288 bytes.
constexpr size_t kL24FrameBytes = 6;

// Joins the payloads in the order they were delivered, so a lost, repeated or reordered packet
// shows up as a difference from the sent audio.
std::vector<uint8_t> concatenatedPayloads(const RecordingSession& session) {
  std::vector<uint8_t> bytes;
  for (const auto& packet : session.packets) bytes.insert(bytes.end(), packet.payload.begin(), packet.payload.end());
  return bytes;
}

// Sequence numbers consecutive (with wrap-around), one SSRC, timestamps that
// advance by the frames of the previous packet.
void expectContinuousStream(const RecordingSession& session, uint8_t payloadType, uint32_t ssrc, size_t frameBytes) {
  ASSERT_FALSE(session.packets.empty());
  for (size_t i = 0; i < session.packets.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& packet = session.packets[i];
    EXPECT_EQ(packet.payloadType, payloadType);
    EXPECT_EQ(packet.ssrc, ssrc);
    EXPECT_EQ(packet.senderIp, kLoopback);
    // A packet must hold whole frames; otherwise the division in the timestamp check below would
    // round.
    EXPECT_EQ(packet.payload.size() % frameBytes, 0u);
    if (i == 0) continue;
    const auto& previous = session.packets[i - 1];
    // The addition is done in int, so 65535 + 1 gives 65536 and the cast brings it back to 0. The
    // extended number on the next line must go on to 65536 instead.
    EXPECT_EQ(packet.sequenceNumber, static_cast<uint16_t>(previous.sequenceNumber + 1));
    EXPECT_EQ(packet.extendedSequenceNumber, previous.extendedSequenceNumber + 1);
    // A timestamp counts frames, not bytes: after a 288-byte L24 packet it must have advanced by
    // 288 / 6 = 48.
    EXPECT_EQ(packet.timestamp - previous.timestamp, previous.payload.size() / frameBytes);
  }
}

// Returns nothing, also when the time runs out; callers learn the outcome by comparing the file's
// content afterwards.
void waitForFileSize(const std::string& path, size_t bytes, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::error_code ignored;
  while (std::chrono::steady_clock::now() < deadline && std::filesystem::file_size(path, ignored) < bytes)
    std::this_thread::sleep_for(20ms);
}

// Gives each test its own directory and port pair. When the peer is the sender, receiver_ is
// created on port_; when the peer is the receiver, receiver_ stays unopened, because the peer
// binds port_ itself.
class PeerTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps gtest from running the test body, so the tests can rely on a usable
  // directory and a nonzero port.
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    port_ = pickFreePortPair();
    ASSERT_NE(port_, 0);
  }

  // Call this before starting the sending peer: UDP does not repeat datagrams that arrive before
  // the socket is bound.
  void createReceiver() {
    auto transmission = loopbackTransmission(port_);
    // Asks for 1 MiB so that a burst arriving between two polls waits in the socket instead of
    // being dropped.
    transmission.SetRTPReceiveBuffer(1 << 20);
    ASSERT_EQ(receiver_.Create(peerSessionParams(), &transmission), 0);
  }

  // Sends the audio as 48-frame L24 packets, 1 ms apart, from a fresh session.
  void sendL24(const std::vector<uint8_t>& audio, RTPSession& sender) {
    // The sender's own ports are left to the system, since port_ belongs to the receiving peer.
    auto transmission = loopbackTransmission(0);
    ASSERT_EQ(sender.Create(peerSessionParams(), &transmission), 0);
    ASSERT_EQ(sender.AddDestination(RTPIPv4Address(kLoopback, port_)), 0);
    const size_t packetBytes = kFramesPerPacket * kL24FrameBytes;
    for (size_t offset = 0; offset < audio.size(); offset += packetBytes) {
      // The last packet may be shorter, and its timestamp step shrinks with it, because the step
      // below is computed from the bytes really sent.
      const size_t bytes = std::min(packetBytes, audio.size() - offset);
      ASSERT_EQ(sender.SendPacket(audio.data() + offset, bytes, 96, false, static_cast<uint32_t>(bytes / 6)), 0);
      sender.Poll();
      // 48 frames last 1 ms at 48 kHz, so this pause keeps the sending near real time and does not
      // flood the peer's socket.
      std::this_thread::sleep_for(1ms);
    }
  }

  std::string logPath(const char* name) const { return (dir_.path() / name).string(); }
  std::string logText(const char* name) const {
    const auto bytes = readFile(dir_.path() / name);
    return std::string(bytes.begin(), bytes.end());
  }

  // Outlives the child processes, which are locals of the test bodies, so the directory still
  // exists while a peer writes its output and log there.
  TempDir dir_;
  uint16_t port_ = 0;
  RecordingSession receiver_;
};

TEST_F(PeerTest, FfmpegSenderStreamArrivesIntactWithRtcpAndBye) {
  if (!programAvailable("ffmpeg")) GTEST_SKIP() << "ffmpeg not installed";
  createReceiver();
  // 48000 * 3 / 10 = 14400 frames, or 0.3 s of audio.
  const std::vector<uint8_t> audio = makeS16BeStereo(48000 * 3 / 10);
  // WAV stores samples in little-endian order. FFmpeg swaps them back for pcm_s16be, so the
  // payloads can be compared with the big-endian original.
  writeFile(dir_.path() / "in.wav", wavFromBigEndian(audio, 2));
  const uint32_t ssrc = 0x12345678;
  // The sequence starts just below the wrap so the stream crosses 65535 -> 0.
  ChildProcess ffmpeg({"ffmpeg", "-hide_banner", "-nostdin", "-re", "-i", (dir_.path() / "in.wav").string(), "-c:a",
                       "pcm_s16be", "-ar", "48000", "-ac", "2", "-payload_type", "97", "-ssrc", std::to_string(ssrc),
                       "-seq", "65520", "-rtpflags", "send_bye", "-f", "rtp",
                       "rtp://127.0.0.1:" + std::to_string(port_)},
                      logPath("ffmpeg.log"));
  ASSERT_TRUE(ffmpeg.started());
  bool exited = false;
  // Waits for both the exit and the BYE, as the BYE may still sit in the socket when the process
  // is gone. Once seen, the exit is remembered and not asked for again. The result is not used;
  // the checks that follow show which half was missing.
  pollUntil({&receiver_}, [&] { exited = exited || ffmpeg.waitExit(0ms).has_value(); return exited && receiver_.countEvents("bye") > 0; }, 10s);
  ASSERT_TRUE(exited) << logText("ffmpeg.log");
  EXPECT_EQ(ffmpeg.waitExit(0ms), 0) << logText("ffmpeg.log");

  // Frames are 4 bytes here: two channels of 16-bit samples.
  expectContinuousStream(receiver_, 97, ssrc, 4);
  EXPECT_EQ(concatenatedPayloads(receiver_), audio);
  // Numbers 65520 to 65535 cover 16 packets; the next one carries 0 and must be counted as 65536,
  // not as a restart of the stream.
  EXPECT_GT(receiver_.packets.back().extendedSequenceNumber, 65535u);

  ASSERT_GE(receiver_.events.size(), 2u);
  EXPECT_EQ(receiver_.events[0].kind, "new");
  EXPECT_EQ(receiver_.events[0].ssrc, ssrc);
  EXPECT_EQ(receiver_.events[0].ip, kLoopback);
  // Exactly one BYE also guarantees that the checks in the loop below really run.
  EXPECT_EQ(receiver_.countEvents("bye"), 1u);
  // FFmpeg's sender reports arrived on the RTCP port before its BYE.
  for (const auto& event : receiver_.events) {
    if (event.kind != "bye") continue;
    EXPECT_EQ(event.ssrc, ssrc);
    EXPECT_TRUE(event.receivedBye);
    EXPECT_TRUE(event.hasSenderReport);
    EXPECT_TRUE(event.hasRtcpAddress);
  }
}

TEST_F(PeerTest, GstreamerL24SenderStreamArrivesIntact) {
  if (!programAvailable("gst-launch-1.0")) GTEST_SKIP() << "gst-launch-1.0 not installed";
  createReceiver();
  // 48000 / 5 = 9600 frames, which is 0.2 s or 200 packets of 48 frames.
  const std::vector<uint8_t> audio = makeS24BeStereo(48000 / 5);
  // The file has no header, so the pipeline below must spell out sample format, rate and channel
  // count.
  writeFile(dir_.path() / "in.raw", audio);
  const uint32_t ssrc = 0x0BADCAFE;
  ChildProcess gst({"gst-launch-1.0", "-q", "filesrc", "location=" + (dir_.path() / "in.raw").string(), "!",
                    "rawaudioparse", "use-sink-caps=false", "format=pcm", "pcm-format=s24be", "sample-rate=48000",
                    "num-channels=2", "!", "rtpL24pay", "pt=96", "ssrc=" + std::to_string(ssrc), "max-ptime=1000000",
                    "min-ptime=1000000", "!", "udpsink", "host=127.0.0.1", "port=" + std::to_string(port_)},
                   logPath("gst.log"));
  ASSERT_TRUE(gst.started());
  bool exited = false;
  pollUntil({&receiver_}, [&] { exited = exited || gst.waitExit(0ms).has_value(); return exited; }, 10s);
  // The process can exit while its last packets are still queued in the receiving socket; this
  // further polling collects them.
  pollFor({&receiver_}, 100ms);
  ASSERT_TRUE(exited) << logText("gst.log");
  EXPECT_EQ(gst.waitExit(0ms), 0) << logText("gst.log");

  expectContinuousStream(receiver_, 96, ssrc, kL24FrameBytes);
  // The payloader's minimum and maximum packet time are both 1000000 ns, so a packet must hold 1
  // ms of audio, or 288 bytes.
  EXPECT_EQ(receiver_.packets.front().payload.size(), kFramesPerPacket * kL24FrameBytes);
  EXPECT_EQ(concatenatedPayloads(receiver_), audio);
  EXPECT_EQ(receiver_.countEvents("new"), 1u);
}

TEST_F(PeerTest, GstreamerL24ReceiverDecodesSentAudioUnchanged) {
  if (!programAvailable("gst-launch-1.0")) GTEST_SKIP() << "gst-launch-1.0 not installed";
  const std::string output = (dir_.path() / "out.raw").string();
  // Payload type 96 is dynamic and says nothing about the format, so the caps have to name it. The
  // unbuffered file sink lets the file size show how much audio has come through.
  ChildProcess gst({"gst-launch-1.0", "-q", "-e", "udpsrc", "address=127.0.0.1", "port=" + std::to_string(port_),
                    "caps=application/x-rtp,media=audio,clock-rate=48000,encoding-name=L24,channels=2,payload=96",
                    "!", "rtpL24depay", "!", "filesink", "buffer-mode=unbuffered", "location=" + output},
                   logPath("gst.log"));
  ASSERT_TRUE(gst.started());
  // Sending must wait until the peer has bound its port, because earlier datagrams would be lost
  // and the comparison would fail.
  ASSERT_TRUE(waitForUdpPortBound(port_, 10s)) << logText("gst.log");
  const std::vector<uint8_t> audio = makeS24BeStereo(kFramesPerPacket * 200);
  RTPSession sender;
  sendL24(audio, sender);
  waitForFileSize(output, audio.size(), 10s);
  // A UDP source has no end of its own, so the pipeline is interrupted, but only after the wait
  // for the whole output. The -e option turns the interrupt into an end of stream, which closes
  // the file in order.
  gst.signal(SIGINT);
  ASSERT_TRUE(gst.waitExit(10s).has_value()) << logText("gst.log");
  EXPECT_EQ(readFile(output), audio);
}

TEST_F(PeerTest, FfmpegReceiverWithSdpDecodesSentAudioUnchanged) {
  if (!programAvailable("ffmpeg")) GTEST_SKIP() << "ffmpeg not installed";
  // The m= line names the port FFmpeg has to bind, and the rtpmap line ties dynamic payload type
  // 96 to stereo L24 at 48 kHz.
  const std::string sdp = "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=vornix\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio " +
                          std::to_string(port_) + " RTP/AVP 96\r\na=rtpmap:96 L24/48000/2\r\n";
  writeFile(dir_.path() / "in.sdp", std::vector<uint8_t>(sdp.begin(), sdp.end()));
  const std::string output = (dir_.path() / "out.raw").string();
  // No reordering queue holding packets back, and every packet written out at
  // once, so that the file shows when all the audio has come through.
  ChildProcess ffmpeg({"ffmpeg", "-hide_banner", "-nostdin", "-y", "-protocol_whitelist", "file,udp,rtp",
                       "-reorder_queue_size", "0", "-i", (dir_.path() / "in.sdp").string(), "-c:a", "pcm_s24be",
                       "-flush_packets", "1", "-f", "s24be", output},
                      logPath("ffmpeg.log"));
  ASSERT_TRUE(ffmpeg.started());
  ASSERT_TRUE(waitForUdpPortBound(port_, 10s)) << logText("ffmpeg.log");
  const std::vector<uint8_t> audio = makeS24BeStereo(kFramesPerPacket * 300);
  // Lives in the test and not in the helper, so that the session is still open for the BYE at the
  // end.
  RTPSession sender;
  sendL24(audio, sender);
  waitForFileSize(output, audio.size(), 10s);
  ffmpeg.signal(SIGINT);
  // The exit status is not checked after the interrupt; the output file decides the test.
  ffmpeg.waitExit(5s);
  EXPECT_EQ(readFile(output), audio) << logText("ffmpeg.log");
  // A BYE only after FFmpeg is done: it ends its input at a BYE, even when it
  // has not yet read every RTP packet that came before it.
  sender.BYEDestroy(RTPTime(1.0), nullptr, 0);
}

}  // namespace
}  // namespace vornix::rtp
