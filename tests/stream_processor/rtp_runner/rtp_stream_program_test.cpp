// The stream-processor program with more than one sender on its port, its
// own output routed back to its input, and floods of packets that each call
// for a log line. Senders are raw sockets with a frame counter (stand-in
// library without delay: every frame comes out bit-identical), so every
// lost, repeated or foreign frame shows; ffmpeg plays the help's own sender
// command. Tests that route to a multicast group or a broadcast address run
// only inside a private network namespace that this test makes (unshare),
// where loopback is the only interface; the outer test re-executes this
// binary there.

#include <arpa/inet.h>
#include <pthread.h>
#include <sched.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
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

constexpr const char* kNamespaceMarker = "VORNIX_RTP_STREAM_PRIVATE_NETNS";
constexpr std::uint32_t kFramesPerPacket = 64;
constexpr std::size_t kFrameBytes = 4;  // 16-bit stereo

// ---- the frame counter ------------------------------------------------------

// Frame k of the stream tagged `tag`: the left sample holds k's low 14 bits,
// the right one the tag and k's next 10 bits; all well under the limiter's
// ceiling, so the stand-in passes them bit-identical.
std::vector<std::uint8_t> counterPayload(std::uint32_t tag, std::uint32_t firstFrame, std::uint32_t frames) {
  std::vector<std::uint8_t> payload;
  payload.reserve(frames * kFrameBytes);
  for (std::uint32_t frame = firstFrame; frame < firstFrame + frames; ++frame) {
    const std::uint16_t left = frame & 0x3FFF;
    const auto right = static_cast<std::uint16_t>((tag << 10) | ((frame >> 14) & 0x3FF));
    for (const std::uint16_t sample : {left, right}) {
      payload.push_back(static_cast<std::uint8_t>(sample >> 8));
      payload.push_back(static_cast<std::uint8_t>(sample));
    }
  }
  return payload;
}

struct CountedFrame {
  std::uint32_t tag;
  std::uint32_t frame;
};

std::vector<CountedFrame> countedFrames(const std::vector<RtpView>& packets) {
  std::vector<CountedFrame> frames;
  for (const RtpView& packet : packets) {
    for (std::size_t at = 0; at + kFrameBytes <= packet.payload.size(); at += kFrameBytes) {
      const std::uint32_t left = (packet.payload[at] << 8) | packet.payload[at + 1];
      const std::uint32_t right = (packet.payload[at + 2] << 8) | packet.payload[at + 3];
      frames.push_back({right >> 10, ((right & 0x3FF) << 14) | left});
    }
  }
  return frames;
}

// One sender's run of the counter: `tag`, frames [first, first + count).
struct CounterRun {
  std::uint32_t tag;
  std::uint32_t first;
  std::uint32_t count;
};

// Splits the output into runs of consecutive frames of one tag.
std::vector<CounterRun> runsOf(const std::vector<CountedFrame>& frames) {
  std::vector<CounterRun> runs;
  for (const CountedFrame& f : frames) {
    if (!runs.empty() && runs.back().tag == f.tag && runs.back().first + runs.back().count == f.frame) {
      ++runs.back().count;
    } else {
      runs.push_back({f.tag, f.frame, 1});
    }
  }
  return runs;
}

std::string describe(const std::vector<CounterRun>& runs) {
  std::ostringstream text;
  for (const CounterRun& run : runs) text << "[tag " << run.tag << ": " << run.first << " +" << run.count << "] ";
  return text.str();
}

// ---- the program --------------------------------------------------------------

class Program {
 public:
  // Relays to `collectorPort` on 127.0.0.1 (extra options after).
  explicit Program(std::vector<std::string> options) {
    testsupport::ChildOptions child;
    child.arguments = {STREAM_PROCESSOR_PATH, "-j", std::to_string(testsupport::freeLoopbackTcpPort()), "-a",
                       "ESTIMATED_DELAY_FRAMES=0"};
    child.arguments.insert(child.arguments.end(), options.begin(), options.end());
    child.exactEnvironment = testsupport::sanitizerEnvironment();
    child.exactEnvironment->push_back("STATE_DIR=");
    child.exactEnvironment->push_back("SCHED_PRIO=0");
    child.stdoutTarget = testsupport::Output::discard();
    child.terminateWithParent = true;
    process_ = std::make_unique<testsupport::ChildProcess>(std::move(child));
  }
  bool waitListening(std::uint16_t port) {
    return process_->started() && rtp::testing::waitForUdpPortBound(port, 10s);
  }
  testsupport::ChildProcess& process() { return *process_; }
  // SIGTERM; the log, with the exit status checked to be 0.
  std::string stop() {
    process_->sendSignal(SIGTERM);
    const std::optional<int> status = process_->waitForExit(10s);
    std::string err = process_->stderrText();
    EXPECT_TRUE(status.has_value()) << err;
    if (status) {
      EXPECT_EQ(testsupport::exitCodeOrSignal(*status), 0) << err;
    }
    return err;
  }

 private:
  std::unique_ptr<testsupport::ChildProcess> process_;
};

std::size_t countLines(const std::string& log, const std::string& part) {
  std::size_t count = 0;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);)
    if (line.find(part) != std::string::npos) ++count;
  return count;
}

// Sends a run of the counter in 64-frame packets, one per millisecond.
void sendCounter(StreamSender& sender, std::uint16_t port, const CounterRun& run) {
  auto due = std::chrono::steady_clock::now();
  for (std::uint32_t frame = run.first; frame < run.first + run.count; frame += kFramesPerPacket) {
    sender.send(port, counterPayload(run.tag, frame, kFramesPerPacket), kFramesPerPacket);
    due += 1ms;
    std::this_thread::sleep_until(due);
  }
}

// Bytes waiting in the receive queue of the UDP port.
std::uint64_t queuedAt(std::uint16_t port) {
  std::ifstream table("/proc/net/udp");
  std::string line;
  std::getline(table, line);  // column titles
  char wanted[16];
  std::snprintf(wanted, sizeof wanted, ":%04X", port);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    if (local.size() < 5 || local.substr(local.size() - 5) != wanted) continue;
    // "tx_queue:rx_queue", hexadecimal.
    return std::stoull(queues.substr(queues.find(':') + 1), nullptr, 16);
  }
  return 0;
}

// Another SSRC in 48-frame packets (another size, which would make the
// instance follow it after 21 packets), as fast as the program takes them:
// a burst of 64 whenever its receive queue holds less than 32 KiB, so the
// system never drops a datagram of the legitimate stream and a silence of
// that stream can only be real. Runs until told to stop.
std::uint64_t floodOtherStream(std::uint16_t port, const std::atomic<bool>& stop) {
  // Never above the program or the legitimate sender, whoever starts it.
  sched_param normal{};
  (void)pthread_setschedparam(pthread_self(), SCHED_OTHER, &normal);
  UdpSocket flooder;
  constexpr std::uint32_t kForeignFrames = 48;
  constexpr int kBurst = 64;
  constexpr std::uint64_t kQueueLimit = 32 * 1024;
  std::vector<std::vector<std::uint8_t>> datagrams(kBurst);
  std::uint16_t sequence = 0;
  std::uint64_t sent = 0;
  while (!stop.load(std::memory_order_relaxed)) {
    if (queuedAt(port) >= kQueueLimit) {
      std::this_thread::sleep_for(100us);
      continue;
    }
    for (int i = 0; i < kBurst; ++i, ++sequence) {
      datagrams[i] = makeRtp(96, sequence, sequence * kForeignFrames, 0xF0F0F0F0,
                             counterPayload(9, sequence * kForeignFrames, kForeignFrames));
    }
    sent += rtp::testing::sendBatch(flooder.fd(), port, datagrams);
  }
  return sent;
}

// The legitimate sender keeps its pace on a loaded machine where it may: a
// sender late by more than 20 ms would be a silence of its stream.
void keepSenderOnTime() {
  sched_param priority{};
  priority.sched_priority = 10;
  (void)pthread_setschedparam(pthread_self(), SCHED_FIFO, &priority);
}

// ---- one stream at a time -----------------------------------------------------

// A 1 ms sender with a second sender (other SSRC, other packet size) at the
// highest rate the program takes: every legitimate frame comes out, in
// order, no foreign frame, and the instance is never re-created. (A flood
// past what the program can read makes the system drop the legitimate
// packets too, which is a silence of the followed stream; see bench/stream.)
TEST(OneStreamAtATime, AForeignFloodNeverReachesTheOutput) {
  OutputCollector collector;
  const std::uint16_t port = rtp::testing::pickFreePortPair();
  Program program({"-p", std::to_string(port), "-I", "127.0.0.1", "-P", std::to_string(collector.port())});
  ASSERT_TRUE(program.waitListening(port)) << program.process().stderrText();

  constexpr std::uint32_t kFrames = 2000 * kFramesPerPacket;  // 2 s of packets
  std::atomic<bool> floodStop{false};
  std::uint64_t flooded = 0;
  std::thread stream([&] {
    keepSenderOnTime();
    StreamSender sender(0x1E617);
    // The legitimate stream is followed first, then the flood starts.
    sendCounter(sender, port, {1, 0, 10 * kFramesPerPacket});
    std::thread flood([&] { flooded = floodOtherStream(port, floodStop); });
    sendCounter(sender, port, {1, 10 * kFramesPerPacket, kFrames - 10 * kFramesPerPacket});
    floodStop = true;
    flood.join();
  });
  const std::uint64_t dropsBefore = rtp::testing::udpDrops(port);
  collector.waitForPackets(kFrames / kFramesPerPacket, 20s);
  stream.join();
  collector.drainFor(200ms);
  const std::uint64_t drops = rtp::testing::udpDrops(port) - dropsBefore;
  const std::string log = program.stop();

  const std::vector<CounterRun> runs = runsOf(countedFrames(collector.packets));
  std::uint64_t legitimate = 0;
  std::uint64_t foreign = 0;
  for (const CounterRun& run : runs) (run.tag == 1 ? legitimate : foreign) += run.count;
  const std::uint64_t lostPackets = kFrames / kFramesPerPacket - legitimate / kFramesPerPacket;
  std::cout << "foreign flood of " << flooded << " packets; " << legitimate << " of " << kFrames
            << " legitimate frames out, " << foreign << " foreign; " << runs.size() << " runs; system drops "
            << drops << "\n";
  // As fast as the program takes them: about 150 times the legitimate rate
  // in a normal build, 20 times under the sanitizers on a loaded machine.
  EXPECT_GT(flooded, 10u * kFrames / kFramesPerPacket) << "the flood was too slow to test anything";
  EXPECT_EQ(foreign, 0u) << describe(runs) << log.substr(0, 4000);
  EXPECT_EQ(drops, 0u);
  EXPECT_EQ(lostPackets, 0u) << describe(runs);
  ASSERT_EQ(runs.size(), 1u) << describe(runs);
  EXPECT_EQ(runs[0].first, 0u);
  EXPECT_EQ(countLines(log, "Re-creating instance"), 0u) << log.substr(0, 4000);
  EXPECT_EQ(countLines(log, "RTP SSRC changed"), 0u) << log.substr(0, 4000);
  // Ignored, counted and said in few lines.
  EXPECT_EQ(countLines(log, "WARN  RTP: ignoring SSRC f0f0f0f0 from 127.0.0.1:"), 1u) << log.substr(0, 4000);
  EXPECT_EQ(countLines(log, "packets of other streams ignored in all"), 1u) << log.substr(0, 4000);
  EXPECT_LT(log.size(), 16u * 1024) << log.substr(0, 4000);
}

// Senders that take turns: each is followed once the one before has been
// silent for longer than the rule; a sender that restarts with a new SSRC
// (and a new socket) is followed within the rule's time.
struct TurnCase {
  const char* name;
  std::chrono::milliseconds pause;  // between one sender's end and the next one's start
  std::vector<std::uint32_t> turns;  // the tag of each turn's sender
};

void PrintTo(const TurnCase& c, std::ostream* out) { *out << c.name; }

class SendersTakingTurns : public ::testing::TestWithParam<TurnCase> {};

TEST_P(SendersTakingTurns, EachIsFollowedInTurn) {
  const TurnCase& c = GetParam();
  OutputCollector collector;
  const std::uint16_t port = rtp::testing::pickFreePortPair();
  Program program({"-p", std::to_string(port), "-I", "127.0.0.1", "-P", std::to_string(collector.port())});
  ASSERT_TRUE(program.waitListening(port)) << program.process().stderrText();

  constexpr std::uint32_t kTurnFrames = 300 * kFramesPerPacket;
  std::vector<std::unique_ptr<StreamSender>> senders;
  std::uint32_t frame = 0;
  for (std::size_t turn = 0; turn < c.turns.size(); ++turn) {
    if (turn > 0) std::this_thread::sleep_for(c.pause);
    // Every turn is a new sender: its own socket and SSRC.
    senders.push_back(std::make_unique<StreamSender>(0x7000 + static_cast<std::uint32_t>(turn)));
    sendCounter(*senders.back(), port, {c.turns[turn], frame, kTurnFrames});
    frame += kTurnFrames;
  }
  collector.waitForPackets(c.turns.size() * kTurnFrames / kFramesPerPacket, 10s);
  collector.drainFor(100ms);
  const std::string log = program.stop();

  const std::vector<CounterRun> runs = runsOf(countedFrames(collector.packets));
  ASSERT_EQ(runs.size(), c.turns.size()) << describe(runs);
  for (std::size_t turn = 0; turn < c.turns.size(); ++turn) {
    SCOPED_TRACE(turn);
    EXPECT_EQ(runs[turn].tag, c.turns[turn]);
    EXPECT_EQ(runs[turn].first, turn * kTurnFrames);
    EXPECT_EQ(runs[turn].count, kTurnFrames);
  }
  EXPECT_EQ(countLines(log, "INFO  RTP: now following SSRC "), c.turns.size() - 1) << log.substr(0, 4000);
}

INSTANTIATE_TEST_SUITE_P(Turns, SendersTakingTurns,
                         ::testing::Values(TurnCase{"TwoSendersAlternating", 100ms, {1, 2, 1, 2}},
                                           TurnCase{"RestartAfterTheRule", 40ms, {1, 2}}),
                         [](const auto& info) { return std::string(info.param.name); });

// A sender that restarts with a new SSRC at once: its first packets, within
// the rule's 20 ms of silence of the old stream, are refused; from then on
// it is followed, every frame in order.
TEST(OneStreamAtATime, ARestartWithANewSsrcIsFollowedWithinTheRule) {
  OutputCollector collector;
  const std::uint16_t port = rtp::testing::pickFreePortPair();
  Program program({"-p", std::to_string(port), "-I", "127.0.0.1", "-P", std::to_string(collector.port())});
  ASSERT_TRUE(program.waitListening(port)) << program.process().stderrText();

  constexpr std::uint32_t kRunFrames = 300 * kFramesPerPacket;
  StreamSender before(0xB0);
  sendCounter(before, port, {1, 0, kRunFrames});
  StreamSender after(0xA0);
  sendCounter(after, port, {2, 0, kRunFrames});
  collector.waitForPackets(kRunFrames / kFramesPerPacket * 2 - 100, 10s);
  collector.drainFor(100ms);
  const std::string log = program.stop();

  const std::vector<CounterRun> runs = runsOf(countedFrames(collector.packets));
  ASSERT_EQ(runs.size(), 2u) << describe(runs);
  EXPECT_EQ(runs[0].tag, 1u);
  EXPECT_EQ(runs[0].first, 0u);
  EXPECT_EQ(runs[0].count, kRunFrames);
  EXPECT_EQ(runs[1].tag, 2u);
  EXPECT_EQ(runs[1].first + runs[1].count, kRunFrames) << "the new stream is followed to its end";
  // 1 ms packets: about 20 are refused; a loaded machine may delay the
  // sender, never the rule.
  const std::uint32_t refusedPackets = runs[1].first / kFramesPerPacket;
  std::cout << "restart: the first " << refusedPackets << " packets of the new SSRC refused\n";
  EXPECT_GE(refusedPackets, 10u) << "taken up before the old stream was silent for the rule's time";
  EXPECT_LE(refusedPackets, 100u) << "not taken up within the rule's time";
}

// An RTCP BYE for the followed SSRC lets another stream be taken up at once,
// but only a BYE from the followed stream's own host: one that another host
// sends in its name changes nothing, so that host cannot take the output
// over while the followed stream plays on. A followed stream that stops at
// its BYE and later plays again (same SSRC, same socket) is followed as
// before: its old BYE does not hand the output to the next stream that comes.
struct ByeCase {
  const char* name;
  std::uint32_t byeFrom;             // the address the BYE comes from
  std::vector<std::uint32_t> heard;  // the tags of the output's runs, in order
  // When not 0, the followed stream stops at its BYE for this long, and the
  // other stream comes only once it plays again.
  std::chrono::milliseconds pauseAfterBye{0};
};

void PrintTo(const ByeCase& c, std::ostream* out) { *out << c.name; }

class ByeOfTheFollowedStream : public ::testing::TestWithParam<ByeCase> {};

TEST_P(ByeOfTheFollowedStream, CountsOnlyFromItsOwnHost) {
  const ByeCase& c = GetParam();
  constexpr std::uint32_t kOtherHost = 0x7F000002;  // 127.0.0.2
  OutputCollector collector;
  const std::uint16_t port = rtp::testing::pickFreePortPair();
  Program program({"-p", std::to_string(port), "-I", "127.0.0.1", "-P", std::to_string(collector.port())});
  ASSERT_TRUE(program.waitListening(port)) << program.process().stderrText();

  // The followed stream plays on throughout; the other host's stream is
  // short and ends long before it.
  constexpr std::uint32_t kFollowedFrames = 2000 * kFramesPerPacket;
  constexpr std::uint32_t kOtherFrames = 150 * kFramesPerPacket;
  constexpr std::uint32_t kFramesBeforeBye = 300 * kFramesPerPacket;
  const bool pauses = c.pauseAfterBye > 0ms;
  std::atomic<bool> byeHeard{false};
  std::thread followed([&] {
    keepSenderOnTime();
    StreamSender sender(0xA1);
    if (!pauses) {
      sendCounter(sender, port, {1, 0, kFollowedFrames});
      return;
    }
    sendCounter(sender, port, {1, 0, kFramesBeforeBye});
    const auto giveUp = std::chrono::steady_clock::now() + 10s;
    while (!byeHeard && std::chrono::steady_clock::now() < giveUp) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(c.pauseAfterBye);
    sendCounter(sender, port, {1, kFramesBeforeBye, kFollowedFrames - kFramesBeforeBye});
  });
  ASSERT_TRUE(collector.waitForPackets(kFramesBeforeBye / kFramesPerPacket, 10s));
  UdpSocket byeSocket(0, c.byeFrom);
  ASSERT_TRUE(byeSocket.sendTo(static_cast<std::uint16_t>(port + 1), {0x81, 203, 0, 1, 0, 0, 0, 0xA1}));
  EXPECT_TRUE(program.process().waitForStderr("Deleting destination (BYE) SSRC a1 ", 5s));
  byeHeard = true;
  // The other stream comes once the followed one plays again.
  if (pauses) {
    EXPECT_TRUE(collector.waitForPackets(kFramesBeforeBye / kFramesPerPacket + 50, 10s));
  }
  StreamSender other(0xB2, 96, kOtherHost);
  sendCounter(other, port, {2, 0, kOtherFrames});
  followed.join();
  collector.drainFor(200ms);
  const std::string log = program.stop();

  const std::vector<CounterRun> runs = runsOf(countedFrames(collector.packets));
  std::vector<std::uint32_t> heard;
  for (const CounterRun& run : runs) heard.push_back(run.tag);
  EXPECT_EQ(heard, c.heard) << describe(runs) << log.substr(0, 4000);
  ASSERT_FALSE(runs.empty());
  EXPECT_EQ(runs.front().first, 0u) << describe(runs);
  EXPECT_EQ(runs.back().first + runs.back().count, kFollowedFrames) << describe(runs);
  if (c.heard.size() == 1) {
    EXPECT_EQ(runs.front().count, kFollowedFrames) << describe(runs);
  }
  EXPECT_EQ(countLines(log, " said BYE"), c.heard.size() == 1 ? 0u : 1u) << log.substr(0, 4000);
}

INSTANTIATE_TEST_SUITE_P(
    Senders, ByeOfTheFollowedStream,
    ::testing::Values(ByeCase{"FromTheFollowedHost", kLoopback, {1, 2, 1}},
                      ByeCase{"ForgedByAnotherHost", 0x7F000002, {1}},
                      ByeCase{"FollowedStreamPlaysAgainAfterItsBye", kLoopback, {1}, 300ms}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- lines that a flood would repeat -------------------------------------------

// Each kind of line comes at most five times in 10 s, then one suspending
// line, and the count held back is told (here, when the run ends).
struct FloodCase {
  const char* name;
  std::vector<std::string> options;  // besides -p; "{collector}" is the collector's port
  std::function<std::vector<std::uint8_t>(std::uint16_t index)> datagram;
  const char* line;   // the repeated line, as far as it is the same
  const char* check;  // the suppressor's name in its own lines
  int datagrams = 3000;
  // A pause after every `burst` datagrams (within the receive buffer, or as
  // long as a stream must be silent before another is taken up).
  int burst = 32;
  std::chrono::milliseconds pause = 1ms;
};

void PrintTo(const FloodCase& c, std::ostream* out) { *out << c.name; }

std::vector<std::uint8_t> streamPacket(std::uint16_t index, std::size_t payloadBytes, std::uint8_t payloadType = 96) {
  return makeRtp(payloadType, index, index * 64u, 0x5EED, std::vector<std::uint8_t>(payloadBytes, 0));
}

class LineFloods : public ::testing::TestWithParam<FloodCase> {};

TEST_P(LineFloods, FewLinesAndTheCountHeldBack) {
  const FloodCase& c = GetParam();
  OutputCollector collector;
  const std::uint16_t port = rtp::testing::pickFreePortPair();
  std::vector<std::string> options = {"-p", std::to_string(port)};
  for (const std::string& option : c.options)
    options.push_back(option == "{collector}" ? std::to_string(collector.port()) : option);
  Program program(options);
  ASSERT_TRUE(program.waitListening(port)) << program.process().stderrText();
  UdpSocket sender;
  for (int i = 0; i < c.datagrams; ++i) {
    ASSERT_TRUE(sender.sendTo(port, c.datagram(static_cast<std::uint16_t>(i))));
    if (i % c.burst == c.burst - 1) std::this_thread::sleep_for(c.pause);
  }
  ASSERT_TRUE(program.process().waitForStderr(std::string("(") + c.check + ": too much logs, suspending...)", 10s))
      << program.process().stderrText();
  const std::string log = program.stop();
  EXPECT_GE(countLines(log, c.line), 1u) << log.substr(0, 4000);
  EXPECT_LE(countLines(log, c.line), 5u) << log.substr(0, 4000);
  EXPECT_EQ(countLines(log, std::string("(") + c.check + ": too much logs, suspending...)"), 1u);
  EXPECT_EQ(countLines(log, std::string("(") + c.check + ": skipped "), 1u) << log.substr(0, 4000);
  EXPECT_LT(log.size(), 8u * 1024) << log.substr(0, 4000);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, LineFloods,
    ::testing::Values(
        FloodCase{"PayloadNotAWholeFrame",
                  {"-I", "127.0.0.1", "-P", "{collector}"},
                  [](std::uint16_t i) { return streamPacket(i, 1001); },
                  "WARN  Got a packet with 1001 bytes, not multiple of 4 !",
                  "RTP payload size"},
        FloodCase{"NoOutputSession",
                  {"-P", "0"},
                  [](std::uint16_t i) { return streamPacket(i, 256); },
                  "ERROR RTP SendPacket: The session has not been created",
                  "RTP SendPacket"},
        FloodCase{"DestinationPortZero",
                  {"-I", "127.0.0.1", "-P", "0"},
                  [](std::uint16_t i) { return streamPacket(i, 256); },
                  "ERROR RTP SendPacket: The destination cannot be sent to: its port is 0",
                  "RTP SendPacket"},
        FloodCase{"OversizedDatagrams",
                  {"-I", "127.0.0.1", "-P", "{collector}"},
                  [](std::uint16_t i) { return streamPacket(i, 6000 * 4); },
                  "WARN  RTP: dropped a datagram of 24012 bytes from 127.0.0.1:",
                  "RTP datagram size"},
        // A new stream taken up every 22 ms, each with a clock of its own.
        FloodCase{"NewStreamEvery22ms",
                  {"-I", "127.0.0.1", "-P", "{collector}"},
                  [](std::uint16_t i) {
                    return makeRtp(96, static_cast<std::uint16_t>(i % 2), (i % 2) * 12345u, 0x1000u + i / 2u,
                                   std::vector<std::uint8_t>(256, 0));
                  },
                  "INFO  RTP timestamp: is *NOT* using frames rate as clock",
                  "RTP timestamp clock",
                  30,
                  2,
                  22ms},
        FloodCase{"EveryPayloadType",
                  {"-I", "127.0.0.1", "-P", "{collector}"},
                  [](std::uint16_t i) {
                    return streamPacket(i, 256, static_cast<std::uint8_t>(i % 96 == 0 ? 1 : i % 96));
                  },
                  " not supported (96 requested)",
                  "RTP payload type"}),
    [](const auto& info) { return std::string(info.param.name); });

// The lowest descriptor number the process does not use: with that as its
// limit it can open no descriptor at all.
rlim_t lowestFreeDescriptor(pid_t pid) {
  std::set<rlim_t> used;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
    used.insert(std::stoul(entry.path().filename().string()));
  rlim_t lowest = 0;
  while (used.count(lowest) != 0) ++lowest;
  return lowest;
}

// Replying to the sender when its answering session cannot be made (every
// descriptor in use, say by a crowd on the web port): tried again at most once
// a second with few lines, not twice per packet, and made as soon as
// descriptors are free again.
TEST(ReplySender, ThatCannotBeMadeIsTriedOnceASecond) {
#ifdef __SANITIZE_ADDRESS__
  // The sanitizers' runtime opens descriptors of its own (a pipe to probe
  // memory in its checks) and misreports once none are left.
  GTEST_SKIP() << "the sanitizer runtime needs descriptors that this test uses up";
#endif
  OutputCollector collector;
  const std::uint16_t port = rtp::testing::pickFreePortPair();
  Program program({"-p", std::to_string(port), "-P", std::to_string(collector.port())});
  ASSERT_TRUE(program.waitListening(port)) << program.process().stderrText();
  ASSERT_TRUE(program.process().waitForStderr(" Waiting to receive RTP to configure RTP sender", 10s));
  // No descriptor left: the limit is what the program holds now.
  const pid_t pid = program.process().pid();
  rlimit limits{};
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &limits), 0);
  const rlimit exhausted{lowestFreeDescriptor(pid), limits.rlim_max};
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &exhausted, nullptr), 0);

  StreamSender sender;
  constexpr std::uint32_t kExhaustedFrames = 2500 * kFramesPerPacket;  // 2.5 s
  sendCounter(sender, port, {1, 0, kExhaustedFrames});
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &limits, nullptr), 0);
  constexpr std::uint32_t kFreedFrames = 1500 * kFramesPerPacket;
  sendCounter(sender, port, {1, kExhaustedFrames, kFreedFrames});
  collector.drainFor(200ms);
  const std::string log = program.stop();

  const std::size_t attempts = countLines(log, "INFO   Received RTP, configure RTP sender now to send to 127.0.0.1");
  const std::size_t failures = countLines(log, "FATAL ERROR: creating RTP sender ");
  std::cout << "sender attempts " << attempts << ", failures " << failures << ", log " << log.size() << " bytes\n";
  EXPECT_GE(failures, 1u) << log.substr(0, 4000);
  EXPECT_LE(failures, 4u) << log.substr(0, 4000);
  EXPECT_LE(attempts, 5u) << log.substr(0, 4000);
  EXPECT_LT(log.size(), 8u * 1024) << log.substr(0, 4000);
  // Within a second of the descriptors coming back the audio flows again.
  const std::vector<CounterRun> runs = runsOf(countedFrames(collector.packets));
  ASSERT_EQ(runs.size(), 1u) << describe(runs);
  EXPECT_EQ(runs[0].first + runs[0].count, kExhaustedFrames + kFreedFrames) << describe(runs);
  EXPECT_LE(runs[0].first, kExhaustedFrames + 1100 * kFramesPerPacket) << describe(runs);
}

// The largest datagram the receiver takes is named in the oversize line.
TEST(OversizedDatagram, TheLineNamesTheSizeAndTheLargestTaken) {
  OutputCollector collector;
  const std::uint16_t port = rtp::testing::pickFreePortPair();
  Program program({"-p", std::to_string(port), "-I", "127.0.0.1", "-P", std::to_string(collector.port())});
  ASSERT_TRUE(program.waitListening(port));
  UdpSocket sender;
  // 4096 frames of 16-bit stereo behind the header is the largest taken.
  ASSERT_TRUE(sender.sendTo(port, streamPacket(1, 4097 * 4)));
  ASSERT_TRUE(sender.sendTo(port, streamPacket(2, 4096 * 4)));
  EXPECT_TRUE(collector.waitForPackets(1, 5s));
  const std::string log = program.stop();
  EXPECT_EQ(countLines(log, "WARN  RTP: dropped a datagram of 16400 bytes from 127.0.0.1:" +
                                std::to_string(sender.port()) + ", the largest taken is 16396 bytes"),
            1u)
      << log;
}

// ---- the help's own sender, right after start-up ------------------------------

// ffmpeg as the help prints it (it sends payload type 97) against the
// default payload type, started as soon as the port is bound: every frame
// of the file comes out, the first ones included.
TEST(HelpSender, PlaysWithDefaultsFromTheFirstFrame) {
  if (!rtp::testing::programAvailable("ffmpeg")) GTEST_SKIP() << "ffmpeg not installed";
  rtp::testing::TempDir dir;
  constexpr std::uint32_t kFileFrames = 2 * 48000;
  const std::vector<std::uint8_t> counter = counterPayload(1, 0, kFileFrames);
  rtp::testing::writeFile(dir.path() / "counter.wav", rtp::testing::wavFromBigEndian(counter, 2));
  OutputCollector collector;
  const std::uint16_t port = rtp::testing::pickFreePortPair();
  Program program({"-p", std::to_string(port), "-I", "127.0.0.1", "-P", std::to_string(collector.port())});
  ASSERT_TRUE(program.waitListening(port));
  rtp::testing::ChildProcess ffmpeg({"ffmpeg", "-loglevel", "error", "-re", "-i", (dir.path() / "counter.wav").string(),
                                     "-c", "pcm_s16be", "-ar", "48000", "-ac", "2", "-f", "rtp",
                                     "udp://127.0.0.1:" + std::to_string(port)},
                                    (dir.path() / "ffmpeg.log").string());
  ASSERT_TRUE(ffmpeg.started());
  std::optional<int> status;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!status && std::chrono::steady_clock::now() < deadline) {
    collector.drainFor(50ms);
    status = ffmpeg.waitExit(0ms);
  }
  collector.drainFor(300ms);
  const std::string log = program.stop();
  ASSERT_EQ(status, std::optional<int>(0));
  EXPECT_EQ(countLines(log, "WARN  Payload 97 accepted, but we sent to 96"), 1u) << log;
  EXPECT_EQ(countLines(log, "not supported"), 0u) << log;

  const std::vector<CounterRun> runs = runsOf(countedFrames(collector.packets));
  ASSERT_FALSE(runs.empty()) << log;
  EXPECT_EQ(runs.size(), 1u) << describe(runs);
  EXPECT_EQ(runs[0].tag, 1u);
  EXPECT_EQ(runs[0].first, 0u) << "the first frames are missing";
  // The end may hold back less than one of ffmpeg's packets and one chunk.
  std::cout << "help sender: " << runs[0].count << " of " << kFileFrames << " frames out\n";
  EXPECT_GE(runs[0].count + 512, kFileFrames) << describe(runs);
}

// ---- in the test's own network namespace -----------------------------------------

void enterPrivateNetwork() {
  ASSERT_NE(std::getenv(kNamespaceMarker), nullptr) << "must run inside the test's own network namespace";
  ASSERT_TRUE(rtp::testing::onlyLoopbackInterface()) << "refusing this outside a loopback-only namespace";
  static bool routed = false;
  if (!routed) {
    ASSERT_EQ(std::system("ip link set lo up && ip route add 224.0.0.0/4 dev lo src 127.0.0.1"), 0);
    routed = true;
  }
}

// UDP datagrams this namespace has taken in so far.
std::uint64_t namespaceUdpDatagrams() {
  std::ifstream snmp("/proc/net/snmp");
  std::string titles, values;
  while (std::getline(snmp, titles) && std::getline(snmp, values)) {
    if (titles.rfind("Udp:", 0) != 0) continue;
    std::istringstream names(titles), numbers(values);
    std::string name, number;
    while (names >> name && numbers >> number)
      if (name == "InDatagrams") return std::stoull(number);
  }
  return 0;
}

// The output routed back to the input, through the same port or the same
// multicast group and port: 50 packets go through once and then stop, with
// one line that says why; nothing circulates afterwards.
struct LoopCase {
  const char* name;
  const char* address;  // of the input and the output
};

void PrintTo(const LoopCase& c, std::ostream* out) { *out << c.name; }

class OwnOutputInNamespace : public ::testing::TestWithParam<LoopCase> {};

TEST_P(OwnOutputInNamespace, DISABLED_NeverLoopsBack) {
  enterPrivateNetwork();
  const LoopCase& c = GetParam();
  const std::uint16_t port = rtp::testing::pickFreePortPair();
  std::vector<std::string> options = {"-p", std::to_string(port), "-I", c.address, "-P", std::to_string(port)};
  const bool group = std::string(c.address) != "127.0.0.1";
  if (group) options.insert(options.end(), {"-vvvv", "-i", c.address});
  Program program(options);
  ASSERT_TRUE(program.waitListening(port)) << program.process().stderrText();
  // The sender's group join comes last; the receiver's is done by then.
  if (group) {
    ASSERT_TRUE(program.process().waitForStderr("  Allowed to send loopback multicast", 10s))
        << program.process().stderrText();
  }
  StreamSender sender;
  const std::uint32_t destination = ntohl(inet_addr(c.address));
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(sender.socket().sendTo(
        port, makeRtp(96, sender.sequence++, sender.timestamp, sender.ssrc, std::vector<std::uint8_t>(256, 0)),
        destination));
    sender.timestamp += 64;
  }
  ASSERT_TRUE(program.process().waitForStderr("the output reaches the input", 10s)) << program.process().stderrText();
  // Once the 50 answers are in, nothing more arrives: a loop would add
  // thousands of datagrams a second.
  std::uint64_t before = namespaceUdpDatagrams();
  for (int settle = 0; settle < 50; ++settle) {
    std::this_thread::sleep_for(20ms);
    const std::uint64_t now = namespaceUdpDatagrams();
    if (now == before) break;
    before = now;
  }
  std::this_thread::sleep_for(500ms);
  const std::uint64_t later = namespaceUdpDatagrams();
  const std::string log = program.stop();
  std::cout << c.name << ": " << later - before << " datagrams in the 500 ms after the answers\n";
  // An RTCP report or two may go out meanwhile.
  EXPECT_LE(later - before, 4u) << log.substr(0, 4000);
  EXPECT_EQ(countLines(log, "WARN  RTP: the output reaches the input (SSRC "), 1u) << log.substr(0, 4000);
  EXPECT_EQ(countLines(log, "RTP SSRC changed"), 0u) << log.substr(0, 4000);
}

INSTANTIATE_TEST_SUITE_P(Routes, OwnOutputInNamespace,
                         ::testing::Values(LoopCase{"SamePort", "127.0.0.1"}, LoopCase{"SameGroup", "239.1.2.4"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A broadcast destination: the system refuses every send, and the line says
// why, held back like the others. Only here, where nothing can leave.
TEST(BroadcastInNamespace, DISABLED_RefusedSendsSayWhyInFewLines) {
  enterPrivateNetwork();
  const std::uint16_t port = rtp::testing::pickFreePortPair();
  // Loopback's own broadcast address: the system refuses it like any other.
  Program program({"-p", std::to_string(port), "-I", "127.255.255.255", "-P", "5004"});
  ASSERT_TRUE(program.waitListening(port)) << program.process().stderrText();
  UdpSocket sender;
  for (int i = 0; i < 2000; ++i) {
    ASSERT_TRUE(sender.sendTo(port, streamPacket(static_cast<std::uint16_t>(i), 256)));
    if (i % 32 == 31) std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(program.process().waitForStderr("(RTP SendPacket: too much logs, suspending...)", 10s))
      << program.process().stderrText();
  const std::string log = program.stop();
  EXPECT_EQ(countLines(log, "ERROR RTP SendPacket: The system does not permit sending to the destination: a broadcast "
                            "address is not sent to"),
            5u)
      << log.substr(0, 4000);
  EXPECT_EQ(countLines(log, "(RTP SendPacket: skipped "), 1u) << log.substr(0, 4000);
}

TEST(StreamProgram, RunsInAPrivateNetworkNamespace) {
  rtp::testing::expectPassesInPrivateNetwork({.marker = kNamespaceMarker,
                                              .gtestFilter = "*OwnOutputInNamespace.*:BroadcastInNamespace.*",
                                              .passed = 3,
                                              .timeout = 60s});
}

}  // namespace
}  // namespace vornix::rtp_runner_test
