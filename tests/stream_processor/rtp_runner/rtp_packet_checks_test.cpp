// The packet handler's checks, fed crafted packets over real UDP: payload
// type, SSRC, sequence, timestamp, payload size and handling delay, with
// their log lines and suppression; and the runner's session set-up and stop.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/sample_format.h"
#include "rtp_session.h"
#include "runner_test_support.h"
#include "stream_processor/rtp_packet_handler.h"
#include "stream_processor/rtp_runner.h"
#include "test_support.h"

namespace vornix::rtp_runner_test {
namespace {

using namespace std::chrono_literals;

// Runs the RTP runner inside the test process, talks to it over loopback UDP and judges it by the
// log lines it writes and the packets it sends back. The table-driven test sends each row's
// crafted packets and compares log and answers exactly. The later tests cover where the answers
// go, instance creation, source lines, late handling and the run loop. The LogRecorder is created
// before the runner in each test, so that lines from the set-up are caught too.
constexpr std::size_t kFrameBytes = 4;  // S16 stereo
constexpr std::size_t kPacketBytes = 64 * kFrameBytes;
// The table test compares just the lines this filter picks, so a new kind of handler line needs an
// entry here to be noticed.
const std::vector<std::string> kHandlerLines{"RTP ", "(RTP", "Payload", "Got a packet", "Re-creating", "Failed"};

struct CraftedPacket {
  std::uint8_t payloadType;
  std::uint16_t sequence;
  std::uint32_t timestamp;
  std::uint32_t ssrc;
  std::size_t payloadBytes = kPacketBytes;
  int pauseBeforeMs = 0;  // silence of the sender before this packet
};

// One row of the table: the packets to send, and the exact log lines and number of answers they
// must give. The configured payload type is also the one expected in the answers, so the row for
// 97 sends 96 and wants 97 back. With sendFrames at 0 there is one answer per accepted packet, of
// the same size.
struct CheckCase {
  const char* name;
  std::uint8_t configuredPayloadType;
  std::vector<CraftedPacket> packets;
  std::size_t expectedOutputs;
  std::vector<std::string> expectedLines;  // the handler's lines, in order
  std::size_t outputPayloadBytes = kPacketBytes;
  std::uint16_t sendFrames = 0;
  std::vector<std::string> endLines = {};  // the handler's lines when the run ends
};

// GoogleTest finds this by the argument's type and prints the row's name in a failure instead of
// its raw bytes.
void PrintTo(const CheckCase& c, std::ostream* out) { *out << c.name; }

constexpr std::uint32_t kSsrcA = 0x1234ABCD;
constexpr std::uint32_t kSsrcB = 0xDEADBEEF;

// 16-bit stereo at 48000 Hz, payload type 96 both ways.
RtpRunnerConfig s16Stream(std::uint16_t listenPort, std::uint32_t destinationAddress,
                          std::uint16_t destinationPort) {
  RtpRunnerConfig settings;
  settings.listenPort = listenPort;
  settings.destinationAddress = destinationAddress;
  settings.destinationPort = destinationPort;
  settings.sampleFormat = S16_BE;
  return settings;
}

// Sequence numbers wrap at 16 bits and timestamps at 32, as on the wire: 65534 with a count of 4
// gives 65534, 65535, 0, 1, and a start of 0xFFFFFF80 reaches 0 at the third packet. A
// sequenceStep of 2 makes each packet after the first a break while the timestamps stay regular.
std::vector<CraftedPacket> stream(std::uint16_t firstSequence, int count, std::uint32_t firstTimestamp = 0,
                                  std::uint32_t step = 64, std::uint8_t payloadType = 96, std::uint32_t ssrc = kSsrcA,
                                  int sequenceStep = 1) {
  std::vector<CraftedPacket> packets;
  for (int i = 0; i < count; ++i) {
    packets.push_back({payloadType, static_cast<std::uint16_t>(firstSequence + i * sequenceStep),
                       firstTimestamp + static_cast<std::uint32_t>(i) * step, ssrc});
  }
  return packets;
}

std::vector<CraftedPacket> join(std::vector<CraftedPacket> a, const std::vector<CraftedPacket>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The stream, after a silence of the sender well past the 20 ms after which
// another stream may be taken up.
std::vector<CraftedPacket> silenceFirst(std::vector<CraftedPacket> packets) {
  packets.front().pauseBeforeMs = 60;
  return packets;
}

// Expected where the timestamp rises by the frames of the packet before, such as 64 after 64
// frames. It has to stand above the table, because globals in a file are initialised in order and
// the rows copy it.
const std::string kFrameClock = "RTP timestamp: is using frames rate as clock";

// Thirteen packets numbered 0, 2, 4 up to 24 give twelve breaks, the first being 2 where 1 was
// expected. Five are logged, then the suspending line, and the other seven are counted at the end
// of the run. No clock line is among them: no two packets of this stream are consecutive.
std::vector<std::string> twelveBreaks() {
  std::vector<std::string> lines;
  for (int i = 1; i <= 5; ++i)
    lines.push_back("RTP sequence: number break: " + std::to_string(2 * i) + " but expected " +
                    std::to_string(2 * i - 1));
  lines.push_back("(RTP sequence: too much logs, suspending...)");
  return lines;
}

// SequenceBreak leaves out 12 but goes on at timestamp 128, so just the sequence is reported;
// TimestampJump keeps the sequence and goes from 128 (80 hex) to 1000 (3e8). In OddPayloadDropped
// 1001 bytes are 250 whole frames and one byte: the packet is not answered, yet the next one at
// timestamp 250 follows it without a break. SsrcChange wants a second clock line and no break at
// 500 or 9000, because the new stream is judged afresh.
const CheckCase kCheckCases[] = {
    {"InOrder", 96, stream(100, 5), 5, {kFrameClock}},
    {"SequenceBreak", 96, join(stream(10, 2), stream(13, 2, 128)), 4,
     {kFrameClock, "RTP sequence: number break: 13 but expected 12"}},
    {"SequenceWrap", 96, stream(65534, 4), 4, {kFrameClock}},
    {"BreakAcrossWrap", 96, join(stream(65534, 2), stream(1, 1, 128)), 3,
     {kFrameClock, "RTP sequence: number break: 1 but expected 0"}},
    // A new SSRC after a silence longer than the stream rule is followed.
    {"SsrcChange", 96, join(stream(1, 3), silenceFirst(stream(500, 2, 9000, 64, 96, kSsrcB))), 5,
     {kFrameClock, "RTP SSRC changed: deadbeef (was 1234abcd)", kFrameClock}},
    {"TimestampJump", 96, join(stream(1, 3), stream(4, 2, 1000)), 5,
     {kFrameClock, "RTP timestamp: does not match the expected one: 3e8 after 80 for 64 frames"}},
    {"TimestampWrap", 96, stream(1, 4, 0xFFFFFF80u), 4, {kFrameClock}},
    {"OtherClock", 96, stream(1, 5, 0, 128), 5, {"RTP timestamp: is *NOT* using frames rate as clock"}},
    {"UnsupportedPayload", 96, join(stream(1, 3, 0, 64, 8), stream(4, 2, 192)), 2,
     {"Payload 8 not supported (96 requested)", kFrameClock}},
    {"Fallback96For97", 97, stream(1, 3), 3, {"Payload 96 accepted, but we sent to 97", kFrameClock}},
    {"OddPayloadDropped", 96, {{96, 1, 0, kSsrcA, 1001}, {96, 2, 250, kSsrcA}}, 1,
     {"Got a packet with 1001 bytes, not multiple of 4 !", kFrameClock}},
    // The count held back is told when the run ends.
    {"TwelveBreaks", 96, stream(0, 13, 0, 64, 96, kSsrcA, 2), 13, twelveBreaks(), kPacketBytes, 0,
     {"(RTP sequence: skipped 7 logs)"}},
    {"EmptyPayloads", 96, {{96, 1, 7, kSsrcA, 0}, {96, 2, 7, kSsrcA, 0}}, 2,
     {"Re-creating instance for chunk size 0 instead of 64", kFrameClock},
     0},
    // With frames per sent packet set, an empty payload is not answered.
    {"EmptyPayloadsWithSendFrames", 96, {{96, 1, 7, kSsrcA, 0}, {96, 2, 7, kSsrcA, 0}}, 0, {kFrameClock}, 0, 64},
};

class PacketChecks : public ::testing::TestWithParam<CheckCase> {};

// The load check has its own tests below; here a machine that stalls the
// runner for 50 ms must not add its lines to the ones compared.
class RelaxedLoadThreshold {
 public:
  // Declared before the runner in the test, so it outlives it. The destructor removes the variable
  // and does not bring back an earlier value.
  RelaxedLoadThreshold() { setenv("ALERT_HANDLE_PACKET_DELAY_MS", "1000", 1); }
  ~RelaxedLoadThreshold() { unsetenv("ALERT_HANDLE_PACKET_DELAY_MS"); }
};

TEST_P(PacketChecks, LogTheIrregularitiesAndAnswerTheGoodPackets) {
  const CheckCase& c = GetParam();
  const RelaxedLoadThreshold relaxed;
  // The record of reported payload types belongs to the process, so an earlier test with type 8
  // would otherwise suppress the line that the UnsupportedPayload row wants.
  unsupportedPayloadsLogged.reset();
  LogRecorder log;
  OutputCollector collector;
  RunnerSetup setup;
  setup.destinationPort = collector.port();  // reply to the sender at this port
  setup.receivedPayloadType = c.configuredPayloadType;
  setup.sendFrames = c.sendFrames;
  RunningRunner running(setup, log);
  ASSERT_TRUE(running.ready());

  UdpSocket sender;
  for (const CraftedPacket& packet : c.packets) {
    std::this_thread::sleep_for(std::chrono::milliseconds(packet.pauseBeforeMs));
    ASSERT_TRUE(sender.sendTo(running.listenPort(),
                              makeRtp(packet.payloadType, packet.sequence, packet.timestamp, packet.ssrc,
                                      std::vector<std::uint8_t>(packet.payloadBytes, 0x01))));
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(collector.waitForPackets(c.expectedOutputs, 5s)) << collector.packets.size();
  for (const std::string& line : c.expectedLines) EXPECT_TRUE(log.waitFor(line, 5s)) << line;
  // The wait above is for the expected number; these 100 ms give surplus answers time to arrive
  // and fail the count below.
  collector.drainFor(100ms);
  // Stopped before the log is compared, because the count of held-back lines is written at the end
  // of the run.
  running.stop();

  std::vector<std::string> allLines = c.expectedLines;
  allLines.insert(allLines.end(), c.endLines.begin(), c.endLines.end());
  EXPECT_EQ(log.texts(kHandlerLines), allLines);
  EXPECT_EQ(collector.packets.size(), c.expectedOutputs);
  for (const RtpView& out : collector.packets) {
    EXPECT_EQ(out.payloadType, c.configuredPayloadType);
    EXPECT_FALSE(out.marker);
    EXPECT_EQ(out.payload.size(), c.outputPayloadBytes);
  }
  // The timestamp advances by the frames of each sent packet.
  for (std::size_t i = 1; i < collector.packets.size(); ++i)
    EXPECT_EQ(collector.packets[i].timestamp - collector.packets[i - 1].timestamp, c.outputPayloadBytes / kFrameBytes);
}

INSTANTIATE_TEST_SUITE_P(Sequences, PacketChecks, ::testing::ValuesIn(kCheckCases),
                         [](const ::testing::TestParamInfo<CheckCase>& info) { return std::string(info.param.name); });

TEST(PacketChecks, UnsupportedPayloadIsReportedOncePerProcess) {
  unsupportedPayloadsLogged.reset();
  LogRecorder log;
  // The second round makes a new runner but keeps the record and the log, so six packets of type 8
  // must give one line in all.
  for (int round = 0; round < 2; ++round) {
    RunnerSetup setup;
    RunningRunner running(setup, log);
    ASSERT_TRUE(running.ready());
    UdpSocket sender;
    for (std::uint16_t i = 0; i < 3; ++i)
      sender.sendTo(running.listenPort(), makeRtp(8, i, 0, kSsrcA, std::vector<std::uint8_t>(kPacketBytes)));
    if (round == 0) {
      ASSERT_TRUE(log.waitFor("Payload 8 not supported (96 requested)", 5s));
    } else {
      std::this_thread::sleep_for(200ms);
    }
  }
  EXPECT_EQ(log.count("Payload 8 not supported (96 requested)"), 1u);
}

// ---- the answers ---------------------------------------------------------------

TEST(ReplyToSender, TheOutputFollowsTheFirstSenderAtTheDestinationPort) {
  LogRecorder log;
  // Answers arrive at the first port of the pair; the one above it is where RTCP of the answering
  // session would go.
  const std::uint16_t answerPort = rtp::testing::pickFreePortPair();
  ASSERT_NE(answerPort, 0);
  OutputCollector collector(answerPort);
  UdpSocket answerRtcp(static_cast<std::uint16_t>(answerPort + 1));
  ASSERT_TRUE(collector.socket().valid() && answerRtcp.valid());
  RunnerSetup setup;
  setup.destinationPort = collector.port();
  RunningRunner running(setup, log);
  ASSERT_TRUE(running.ready());
  EXPECT_TRUE(log.waitFor(" Waiting to receive RTP to configure RTP sender", 5s));

  StreamSender sender;
  const std::vector<std::vector<std::uint8_t>> payloads(6, std::vector<std::uint8_t>(kPacketBytes, 0));
  ASSERT_TRUE(sendPaced(sender, running.listenPort(), payloads, 64, collector, 1.0));
  running.stop();
  EXPECT_TRUE(log.has(LogLevel::INFO, " Received RTP, configure RTP sender now to send to 127.0.0.1"));
  EXPECT_EQ(log.count(" Received RTP, configure RTP sender now to send to 127.0.0.1"), 1u);
  EXPECT_TRUE(running.runner().isReplyingToSender());
  EXPECT_EQ(running.runner().replyDestination(), kLoopback);
  ASSERT_EQ(collector.packets.size(), 6u);
  for (std::size_t i = 1; i < collector.packets.size(); ++i) {
    EXPECT_EQ(collector.packets[i].timestamp - collector.packets[i - 1].timestamp, 64u);
    // The cast keeps the difference in 16 bits: from 65535 to 0 it gives 1, where plain integer
    // subtraction would give -65535.
    EXPECT_EQ(static_cast<std::uint16_t>(collector.packets[i].sequence - collector.packets[i - 1].sequence), 1u);
    EXPECT_EQ(collector.packets[i].ssrc, collector.packets[0].ssrc);
  }
  // The sender's own SSRC is not reused for the answer.
  EXPECT_NE(collector.packets[0].ssrc, sender.ssrc);
  // The answering session made for the sender ends without a BYE.
  running.destroy();
  while (auto datagram = answerRtcp.receive(300ms)) EXPECT_FALSE(holdsRtcpBye(*datagram));
}

TEST(FixedDestination, SendsThereAndSaysByeAtTheEnd) {
  LogRecorder log;
  const std::uint16_t destination = rtp::testing::pickFreePortPair();
  ASSERT_NE(destination, 0);
  UdpSocket rtpSocket(destination), rtcpSocket(static_cast<std::uint16_t>(destination + 1));
  ASSERT_TRUE(rtpSocket.valid() && rtcpSocket.valid());
  RunnerSetup setup;
  setup.destinationAddress = kLoopback;
  setup.destinationPort = destination;
  RunningRunner running(setup, log);
  ASSERT_TRUE(running.ready());
  EXPECT_FALSE(log.has(LogLevel::INFO, " Waiting to receive RTP to configure RTP sender"));

  StreamSender sender;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(sender.send(running.listenPort(), std::vector<std::uint8_t>(kPacketBytes), 64));
    auto answer = rtpSocket.receive(5s);
    ASSERT_TRUE(answer.has_value());
    auto view = parseRtp(*answer);
    ASSERT_TRUE(view.has_value());
    EXPECT_EQ(view->payload.size(), kPacketBytes);
  }
  EXPECT_EQ(running.stop(), 0);
  // The output session's BYE reaches the destination's RTCP port.
  bool byeSeen = false;
  while (auto datagram = rtcpSocket.receive(500ms)) byeSeen = byeSeen || holdsRtcpBye(*datagram);
  // RTCP reports may arrive as well, so the port is read until 500 ms of silence and one BYE among
  // the datagrams is enough.
  EXPECT_TRUE(byeSeen);
  EXPECT_FALSE(running.runner().isReplyingToSender());
}

TEST(NoOutputSession, EverySendFailsAndTheQueueDoesNotHang) {
  LogRecorder log;
  RunnerSetup setup;  // no destination address, destination port 0
  // Eight packets of 48 frames are 384 frames, which makes four packets of 96; each of these must
  // be tried and fail, and not stay queued.
  setup.sendFrames = 96;
  RunningRunner running(setup, log);
  ASSERT_TRUE(running.ready());
  EXPECT_FALSE(log.has(LogLevel::INFO, " Waiting to receive RTP to configure RTP sender"));
  StreamSender sender;
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(sender.send(running.listenPort(), std::vector<std::uint8_t>(48 * kFrameBytes), 48));
    std::this_thread::sleep_for(2ms);
  }
  const std::string failure = std::string("RTP SendPacket: ") + rtp::RTPGetErrorString(rtp::ERR_RTP_SESSION_NOTCREATED);
  EXPECT_TRUE(log.waitFor(failure, 5s, 4));
  EXPECT_EQ(running.stop(), 0);
  EXPECT_EQ(log.count(failure), 4u);  // one 96-frame packet per two received
}

// A failed creation (a web port in use, say) drops its packet; packets in
// the second after it are dropped without a new attempt, and the first one
// after that second tries again.
TEST(InstanceCreation, AFailedCreationIsTriedAgainAtMostOnceASecond) {
  LogRecorder log;
  OutputCollector collector;
  RunnerSetup setup;
  setup.destinationPort = collector.port();
  // The constructor's call and the first packet's call fail.
  auto calls = std::make_shared<std::atomic<int>>(0);
  // The counter is shared between the test and the copies of this lambda. Calls 1 and 2 return
  // null and later ones a real instance, so a total of 3 at the end shows that the packets dropped
  // in between caused no calls of their own.
  setup.factory = [calls, real = makeTestFactory(0)](unsigned wanted) {
    return ++*calls <= 2 ? std::shared_ptr<ProcessInstance>() : real(wanted);
  };
  RunningRunner running(setup, log);
  ASSERT_TRUE(running.ready());
  StreamSender sender;
  ASSERT_TRUE(sender.send(running.listenPort(), std::vector<std::uint8_t>(kPacketBytes), 64));
  ASSERT_TRUE(log.waitFor("Failed to create instance", 5s));
  // Taken after the line has been seen, thus a little later than the failure itself; so the lower
  // bound below is 900 ms and not a full second.
  const auto failed = std::chrono::steady_clock::now();
  // A packet every 10 ms until one is answered.
  const auto deadline = failed + 10s;
  while (collector.packets.empty() && std::chrono::steady_clock::now() < deadline) {
    ASSERT_TRUE(sender.send(running.listenPort(), std::vector<std::uint8_t>(kPacketBytes), 64));
    collector.waitForPackets(1, 10ms);
  }
  const auto answered = std::chrono::steady_clock::now();
  running.stop();
  ASSERT_FALSE(collector.packets.empty());
  EXPECT_GE(answered - failed, 900ms) << "tried again before a second had passed";
  EXPECT_EQ(log.count("Failed to create instance"), 1u);
  EXPECT_EQ(calls->load(), 3);
  EXPECT_TRUE(log.texts({"Re-creating"}).empty());
}

// ---- source lines ----------------------------------------------------------------

TEST(SourceLines, NewSourceAndByeAreLoggedWithHexAddress) {
  LogRecorder log;
  RunnerSetup setup;
  RunningRunner running(setup, log);
  ASSERT_TRUE(running.ready());
  StreamSender sender;
  ASSERT_TRUE(sender.send(running.listenPort(), std::vector<std::uint8_t>(kPacketBytes), 64));
  char port[8];
  std::snprintf(port, sizeof port, "%u", sender.socket().port());
  const std::string added = std::string("Adding destination SSRC 1234abcd from IP:7f000001:") + port;
  EXPECT_TRUE(log.waitFor(added, 5s));

  // RTCP BYE of that SSRC on the runner's RTCP port.
  const std::vector<std::uint8_t> bye{0x81, 203, 0x00, 0x01, 0x12, 0x34, 0xAB, 0xCD};
  UdpSocket rtcp;
  // The BYE comes from another socket than the audio, yet the line must name the port the audio
  // came from: the SSRC decides which source is meant.
  ASSERT_TRUE(rtcp.sendTo(static_cast<std::uint16_t>(running.listenPort() + 1), bye));
  const std::string deleted = std::string("Deleting destination (BYE) SSRC 1234abcd from IP:7f000001:") + port;
  EXPECT_TRUE(log.waitFor(deleted, 5s));
  running.stop();
  EXPECT_EQ(log.texts({"Deleting destination (LOST)"}).size(), 0u);
}

// ---- handling delay -----------------------------------------------------------------

// Hands each packet to the runner as if it had been read `age` seconds ago.
class AgedDelivery : public rtp::RTPSession {
 public:
  AgedDelivery(RtpRunner& runner, double age) : runner_(runner), age_(age) {}

 protected:
  void OnRTPPacket(rtp::RTPPacket* packet, const rtp::RTPTime& receiveTime, const rtp::RTPAddress* sender) override {
    // Moving the receive time back by 0.2 s makes the runner measure a delay of at least 200 ms
    // without the test having to stall.
    runner_.handlePacket(packet, receiveTime - rtp::RTPTime(age_), sender);
  }

 private:
  RtpRunner& runner_;
  double age_;
};

TEST(LoadCheck, LatePacketsAreReportedExceptTheFirstOfAStream) {
  unsetenv("ALERT_HANDLE_PACKET_DELAY_MS");
  LogRecorder log;
  RtpRunner runner(makeTestFactory(0));
  // The runner is configured but never run, so it has no output session and each handled packet
  // gives a SendPacket failure line. The loop below counts these lines to know that all eight
  // packets were handled.
  ASSERT_EQ(runner.configure(s16Stream(0, 0, 0)), 0);
  AgedDelivery delivery(runner, 0.2);
  rtp::RTPUDPv4TransmissionParams transmission;
  transmission.SetPortbase(rtp::testing::pickFreePortPair());
  transmission.SetBindIP(kLoopback);
  ASSERT_EQ(delivery.Create(RtpRunner::sessionParams(2), &transmission), 0);

  StreamSender sender;
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(sender.send(transmission.GetPortbase(), std::vector<std::uint8_t>(kPacketBytes), 64));
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (log.texts({"RTP SendPacket"}).size() < 8 && std::chrono::steady_clock::now() < deadline) {
    delivery.WaitForIncomingData(rtp::RTPTime(0.1));
    delivery.Poll();
  }
  const std::vector<std::string> late = log.texts({"RTP load", "(RTP load"});
  // Packets 2 to 6 are logged, then the suspending line; packet 1 opened the stream.
  ASSERT_EQ(late.size(), 6u);
  for (int i = 0; i < 5; ++i) {
    // rfind with position 0 tests the start of the line. The measured delay is the 200 ms of age
    // plus the real one, so the digit 2 covers 200 to 299 ms.
    EXPECT_EQ(late[static_cast<std::size_t>(i)].rfind("RTP load: handle RTP packet after 2", 0), 0u) << late[0];
    EXPECT_NE(late[static_cast<std::size_t>(i)].find(" ms (CPU overload)"), std::string::npos);
  }
  EXPECT_EQ(late[5], "(RTP load: too much logs, suspending...)");
}

// ---- the loop's set-up and stop ---------------------------------------------------------

TEST(RunLoop, StopFlagEndsTheLoopWithinAboutASecond) {
  LogRecorder log;
  RtpRunner runner(makeTestFactory(0));
  ASSERT_EQ(runner.configure(s16Stream(0, 0, 5004)), 0);
  volatile StopFlag stop = 0;
  // Neither 0 nor -1, the results of run that these tests expect, so a status that was never
  // written shows up.
  int status = -2;
  std::thread loop([&] { status = runner.run(&stop); });
  // The flag is raised once the receiver exists, so the time measured below is that of leaving the
  // loop and not of the set-up.
  ASSERT_TRUE(log.waitFor(" Created RTP receiver", 5s));
  const auto stopAt = std::chrono::steady_clock::now();
  stop = 1;
  loop.join();
  // One wait of at most a second, with room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - stopAt, 3s);
  EXPECT_EQ(status, 0);
}

TEST(RunLoop, StopBeforeRunStillCreatesTheSessions) {
  LogRecorder log;
  RtpRunner runner(makeTestFactory(0));
  UdpSocket destination;
  ASSERT_EQ(runner.configure(s16Stream(0, kLoopback, destination.port())), 0);
  // Set before run starts: the sessions must still be made, and the run then ends with 0. The
  // fixed destination makes the sender session part of the set-up, with no packet needed.
  volatile StopFlag stop = 1;
  EXPECT_EQ(runner.run(&stop), 0);
  EXPECT_TRUE(log.has(LogLevel::VERB5, " Created RTP receiver"));
  EXPECT_TRUE(log.has(LogLevel::VERB4, " Create RTP sender..."));
}

TEST(RunLoop, AnOddListenPortCannotBeUsed) {
  LogRecorder log;
  RtpRunner runner(makeTestFactory(0));
  // One above an even port. configure accepts it, and the failure comes from run, when the RTP
  // library refuses an odd port base.
  const std::uint16_t odd = static_cast<std::uint16_t>(rtp::testing::pickFreePortPair() + 1);
  ASSERT_EQ(runner.configure(s16Stream(odd, 0, 5004)), 0);
  volatile StopFlag stop = 0;
  EXPECT_EQ(runner.run(&stop), -1);
  EXPECT_TRUE(log.has(LogLevel::FATAL, std::string("ERROR: creating RTP receiver: ") +
                                           rtp::RTPGetErrorString(rtp::ERR_RTP_UDPV4TRANS_PORTBASENOTEVEN) +
                                           " - UDP listen port " + std::to_string(odd) + ", RTCP " +
                                           std::to_string(odd + 1)));
}

TEST(RunLoop, AListenPortInUseCannotBeUsed) {
  LogRecorder log;
  // An even port the system chose, held for the whole test.
  std::unique_ptr<UdpSocket> holder;
  // Tries until the port is even, since an odd one would fail for the reason tested above. The new
  // socket is made before the old one is released, so the next try cannot get the same odd port
  // again.
  for (int attempt = 0; attempt < 100 && (!holder || holder->port() % 2 != 0); ++attempt) {
    holder = std::make_unique<UdpSocket>(0, 0);
  }
  ASSERT_TRUE(holder->valid());
  ASSERT_EQ(holder->port() % 2, 0);
  RtpRunner runner(makeTestFactory(0));
  ASSERT_EQ(runner.configure(s16Stream(holder->port(), 0, 5004)), 0);
  volatile StopFlag stop = 0;
  EXPECT_EQ(runner.run(&stop), -1);
  EXPECT_EQ(log.texts({"ERROR: creating RTP receiver: "}).size(), 1u);
}

}  // namespace
}  // namespace vornix::rtp_runner_test
