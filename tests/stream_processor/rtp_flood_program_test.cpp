// stream-processor as a child process under datagram floods on loopback: the
// running stream keeps its audio, resident memory stays bounded, and after a
// flood of made-up SSRCs a stream is served at its full rate again.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "program_run.h"
#include "socket_fd.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "test_support.h"

namespace vornix {
namespace {

using namespace std::chrono_literals;

constexpr int kFramesPerPacket = 64;
constexpr int kBytesPerFrame = 4;  // S16_BE stereo
constexpr int kDelayFrames = 240;  // the stand-in library's delay at chunk 64
constexpr std::uint32_t kStreamSsrc = 0x1234abcd;
constexpr long kMemoryGrowthLimitKb = 16 * 1024;

class UdpPort {
 public:
  // Bound to 127.0.0.1:port (0: any free port).
  explicit UdpPort(std::uint16_t port = 0) : socket_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address = loopback(port);
    bound_ = ::bind(socket_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    const int buffer = 1 << 20;
    ::setsockopt(socket_.get(), SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  }
  bool bound() const { return bound_; }
  int fd() const { return socket_.get(); }
  void sendTo(std::uint16_t port, const std::vector<std::uint8_t>& datagram) {
    sockaddr_in address = loopback(port);
    ::sendto(socket_.get(), datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&address),
             sizeof address);
  }
  // One datagram within the wait, with the sender's port.
  std::optional<std::vector<std::uint8_t>> receive(std::chrono::milliseconds wait, std::uint16_t* fromPort = nullptr) {
    pollfd ready{socket_.get(), POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(wait.count())) <= 0) return std::nullopt;
    std::vector<std::uint8_t> datagram(2048);
    sockaddr_in from{};
    socklen_t length = sizeof from;
    const ssize_t bytes = ::recvfrom(socket_.get(), datagram.data(), datagram.size(), MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&from), &length);
    if (bytes < 0) return std::nullopt;
    datagram.resize(static_cast<std::size_t>(bytes));
    if (fromPort) *fromPort = ntohs(from.sin_port);
    return datagram;
  }
  static sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
  }

 private:
  rtp::SocketFd socket_;
  bool bound_ = false;
};

void put16(std::vector<std::uint8_t>& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}
void put32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

std::vector<std::uint8_t> rtpHeader(std::uint8_t payloadType, std::uint16_t sequence, std::uint32_t timestamp,
                                    std::uint32_t ssrc) {
  std::vector<std::uint8_t> packet = {0x80, payloadType};
  put16(packet, sequence);
  put32(packet, timestamp);
  put32(packet, ssrc);
  return packet;
}

std::int16_t inputSample(long frame, int channel) {
  return static_cast<std::int16_t>(8000.0 * std::sin(0.02 * static_cast<double>(frame) + channel));
}

std::vector<std::uint8_t> streamPacket(int index) {
  std::vector<std::uint8_t> packet =
      rtpHeader(96, static_cast<std::uint16_t>(index), static_cast<std::uint32_t>(index * kFramesPerPacket), kStreamSsrc);
  for (int frame = 0; frame < kFramesPerPacket; ++frame)
    for (int channel = 0; channel < 2; ++channel)
      put16(packet, static_cast<std::uint16_t>(inputSample(long{index} * kFramesPerPacket + frame, channel)));
  return packet;
}

// A receiver report with an SDES CNAME: what a real participant sends.
std::vector<std::uint8_t> rtcpReport(std::uint32_t ssrc) {
  std::vector<std::uint8_t> compound = {0x80, 201, 0, 1};
  put32(compound, ssrc);
  compound.insert(compound.end(), {0x81, 202, 0, 3});
  put32(compound, ssrc);
  compound.insert(compound.end(), {1, 3, 'f', static_cast<std::uint8_t>('a' + ssrc % 26), 'x', 0, 0, 0});
  return compound;
}

long residentKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// The program relaying to a destination on loopback.
class StreamProcessor {
 public:
  StreamProcessor() {
    listenPort = static_cast<std::uint16_t>(test::freePort(SOCK_DGRAM, true));
    const auto destinationPort = static_cast<std::uint16_t>(test::freePort(SOCK_DGRAM, true));
    destination.emplace(destinationPort);
    destinationRtcp.emplace(static_cast<std::uint16_t>(destinationPort + 1));
    testsupport::ChildOptions options;
    options.arguments = {STREAM_PROCESSOR_PATH, "-p", std::to_string(listenPort), "-B", "127.0.0.1", "-I",
                         "127.0.0.1", "-P", std::to_string(destinationPort), "-j", std::to_string(test::freePort())};
    std::vector<std::string> environment = {"STATE_DIR=", "SCHED_PRIO=0"};
    // Under AddressSanitizer freed memory waits in a quarantine of up to
    // 256 MB: kept small, so that resident memory measures the program (the
    // processing library allocates on every packet it is asked about).
    bool asanOptions = false;
    for (std::string& entry : testsupport::sanitizerEnvironment()) {
      if (entry.rfind("ASAN_OPTIONS=", 0) == 0) {
        entry += ":quarantine_size_mb=1";
        asanOptions = true;
      }
      environment.push_back(std::move(entry));
    }
    if (!asanOptions) environment.push_back("ASAN_OPTIONS=quarantine_size_mb=1");
    options.exactEnvironment = std::move(environment);
    options.terminateWithParent = true;
    child.emplace(std::move(options));
  }
  bool ready() {
    return listenPort != 0 && destination->bound() && child->pid() > 0 &&
           rtp::testing::waitForUdpPortBound(listenPort, 10s);
  }
  // Sends stream packet `index` and waits for its answer; checks its audio.
  bool relay(int index) {
    sender.sendTo(listenPort, streamPacket(index));
    return collect(5s);
  }
  // Takes one answer within the wait and checks it against the input.
  bool collect(std::chrono::milliseconds wait) {
    std::uint16_t from = 0;
    auto answer = destination->receive(wait, &from);
    if (!answer) return false;
    outputPort = from;
    check(*answer);
    return true;
  }
  void check(const std::vector<std::uint8_t>& answer) {
    if (answer.size() != 12u + kFramesPerPacket * kBytesPerFrame) {
      ++wrongAnswers;
      return;
    }
    for (int frame = 0; frame < kFramesPerPacket; ++frame, ++outputFrame) {
      for (int channel = 0; channel < 2; ++channel) {
        const std::size_t offset = 12 + static_cast<std::size_t>(frame * kBytesPerFrame + channel * 2);
        const auto sample = static_cast<std::int16_t>((answer[offset] << 8) | answer[offset + 1]);
        const int expected = outputFrame < kDelayFrames ? 0 : inputSample(outputFrame - kDelayFrames, channel);
        if (std::abs(sample - expected) > 1) ++wrongSamples;
      }
    }
  }
  std::string stop() {
    child->sendSignal(SIGTERM);
    const testsupport::RunResult end = child->finish(10s);
    exitedCleanly = !end.timedOut && end.exited && end.exitStatus == 0;
    return end.err;
  }

  std::uint16_t listenPort = 0;
  std::uint16_t outputPort = 0;  // the output session's RTP port, from the answers
  std::optional<UdpPort> destination, destinationRtcp;
  UdpPort sender;
  std::optional<testsupport::ChildProcess> child;
  long outputFrame = 0;
  long wrongSamples = 0;
  long wrongAnswers = 0;
  bool exitedCleanly = false;
};

std::size_t countLines(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (const std::string& line : test::logLines(text))
    if (line.find(part) != std::string::npos) ++count;
  return count;
}

// 64 SSRCs send 5000 datagrams each, spread over the RTP and RTCP ports of
// both sessions, interleaved with a running stream. RTP at the input carries
// a payload type the stream does not use, so the stream's audio must come
// through untouched; RTP at the output port is read by nobody and must not
// be kept.
TEST(FloodProgramTest, SixtyFourSourcesOnEveryPortLeaveTheStreamAndMemoryAlone) {
  StreamProcessor program;
  ASSERT_TRUE(program.ready());
  int index = 0;
  for (; index < 200; ++index) ASSERT_TRUE(program.relay(index)) << "warm-up packet " << index;
  ASSERT_NE(program.outputPort, 0);
  const long before = residentKb(program.child->pid());
  ASSERT_GT(before, 0);

  constexpr std::uint32_t kSources = 64;
  constexpr std::uint32_t kDatagramsPerSource = 5000;
  constexpr int kPorts = 4;
  const std::uint16_t ports[kPorts] = {program.listenPort, static_cast<std::uint16_t>(program.listenPort + 1),
                                       program.outputPort, static_cast<std::uint16_t>(program.outputPort + 1)};
  UdpPort flooder;
  std::vector<std::uint16_t> sequences(kSources * kPorts, 0);
  const std::uint64_t total = std::uint64_t{kSources} * kDatagramsPerSource;
  std::uint64_t sent = 0;
  while (sent < total) {
    // A burst on every port for each stream packet; the input socket never
    // holds more than it can take, so no stream packet is lost to the kernel.
    for (int i = 0; i < 64 && sent < total; ++i, ++sent) {
      const auto source = static_cast<std::uint32_t>(sent % kSources);
      const int port = static_cast<int>((sent / kSources) % kPorts);
      const std::uint32_t ssrc = 0x5000 + source;
      std::vector<std::uint8_t> datagram;
      if (port % 2 == 1) {
        datagram = rtcpReport(ssrc);
      } else {
        std::uint16_t& sequence = sequences[source * kPorts + static_cast<std::uint32_t>(port)];
        datagram = rtpHeader(port == 0 ? 120 : 96, sequence, sequence * 2u, ssrc);
        datagram.insert(datagram.end(), 8, 0x55);
        ++sequence;
      }
      flooder.sendTo(ports[port], datagram);
    }
    ASSERT_TRUE(program.relay(index++)) << "stream packet " << index << " after " << sent << " flood datagrams";
  }
  for (int i = 0; i < 200; ++i, ++index) ASSERT_TRUE(program.relay(index));
  const long after = residentKb(program.child->pid());
  std::cout << "flood of " << total << " datagrams: resident " << before << " kB before, " << after
            << " kB after\n";
  EXPECT_LT(after - before, kMemoryGrowthLimitKb);
  EXPECT_EQ(program.wrongSamples, 0);
  EXPECT_EQ(program.wrongAnswers, 0);

  const std::string log = program.stop();
  EXPECT_TRUE(program.exitedCleanly) << log.substr(0, 4000);
  // The stream's own source line, then at most four of the flood's, then the
  // suspending line.
  EXPECT_LE(countLines(log, "Adding destination SSRC "), 5u);
  EXPECT_EQ(countLines(log, "(RTP new source: too much logs, suspending...)"), 1u) << log.substr(0, 4000);
}

// 3 x 1024 sources that send one RTP packet and then say BYE: the source
// lines are held back like the other irregularities, not one per BYE.
TEST(FloodProgramTest, ByeLinesOfManySourcesAreHeldBack) {
  StreamProcessor program;
  ASSERT_TRUE(program.ready());
  UdpPort flooder;
  for (std::uint32_t ssrc = 1; ssrc <= 3 * 1024; ++ssrc) {
    std::vector<std::uint8_t> datagram = rtpHeader(120, 0, 0, 0x50000000u + ssrc);
    datagram.insert(datagram.end(), 8, 0x33);
    flooder.sendTo(program.listenPort, datagram);
    std::vector<std::uint8_t> bye = {0x80, 201, 0, 1};
    put32(bye, 0x50000000u + ssrc);
    bye.insert(bye.end(), {0x81, 203, 0, 1});
    put32(bye, 0x50000000u + ssrc);
    flooder.sendTo(static_cast<std::uint16_t>(program.listenPort + 1), bye);
    std::this_thread::sleep_for(200us);
  }
  std::this_thread::sleep_for(500ms);
  const std::string log = program.stop();
  EXPECT_TRUE(program.exitedCleanly) << log.substr(0, 4000);
  const std::size_t lines = countLines(log, "Deleting destination (BYE) SSRC ");
  EXPECT_GE(lines, 1u) << log.substr(0, 4000);
  EXPECT_LE(lines, 10u) << "five in each 10-second window";
  EXPECT_GE(countLines(log, "(RTP source left: too much logs, suspending...)"), 1u) << log.substr(0, 4000);
}

// Sends as fast as one thread can with sendmmsg, a new random SSRC in every
// packet, to the input RTP port until told to stop.
std::uint64_t floodRandomSsrcs(std::uint16_t port, const std::atomic<bool>& stop, std::uint8_t payloadType = 96) {
  UdpPort flooder;
  constexpr int kBatch = 64;
  std::vector<std::vector<std::uint8_t>> datagrams(kBatch);
  std::uint32_t state = 0x9E3779B9u;
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
  };
  std::uint64_t sent = 0;
  while (!stop.load(std::memory_order_relaxed)) {
    for (int i = 0; i < kBatch; ++i) {
      datagrams[i] = rtpHeader(payloadType, static_cast<std::uint16_t>(next()), next(), next());
      datagrams[i].resize(12 + 64 * kBytesPerFrame, 0x11);
    }
    sent += rtp::testing::sendBatch(flooder.fd(), port, datagrams);
  }
  return sent;
}

// A flood of made-up SSRCs for 10 s at the highest rate a local sender
// reaches while a stream runs at one packet per millisecond: 2 s after the
// flood the stream is served at its full rate again, and resident memory is
// back within 16 MB of its level before.
TEST(FloodProgramTest, AfterARandomSsrcFloodTheStreamRunsAtFullRateAndMemoryReturns) {
  StreamProcessor program;
  ASSERT_TRUE(program.ready());
  int index = 0;
  for (; index < 200; ++index) ASSERT_TRUE(program.relay(index)) << "warm-up packet " << index;
  const long before = residentKb(program.child->pid());
  ASSERT_GT(before, 0);

  // The stream runs on, paced, in its own thread; answers are timed here.
  std::atomic<bool> streamStop{false};
  std::atomic<int> nextIndex{index};
  std::thread stream([&] {
    UdpPort streamSender;
    auto due = std::chrono::steady_clock::now();
    while (!streamStop.load()) {
      streamSender.sendTo(program.listenPort, streamPacket(nextIndex.fetch_add(1)));
      due += 1ms;
      std::this_thread::sleep_until(due);
    }
  });
  std::atomic<bool> floodStop{false};
  std::uint64_t flooded = 0;
  std::thread flood([&] { flooded = floodRandomSsrcs(program.listenPort, floodStop); });

  auto drainFor = [&](std::chrono::milliseconds span) {
    std::size_t answers = 0;
    const auto end = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < end)
      if (program.destination->receive(10ms)) ++answers;
    return answers;
  };
  constexpr auto kFloodTime = 10s;
  const auto floodStart = std::chrono::steady_clock::now();
  drainFor(kFloodTime);
  floodStop = true;
  flood.join();
  const double floodSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - floodStart).count();
  drainFor(2s);
  // From 2 s after the flood on: every packet of a full second is answered.
  const int sentBefore = nextIndex.load();
  const std::size_t answers = drainFor(1s);
  const int sentInWindow = nextIndex.load() - sentBefore;
  streamStop = true;
  stream.join();
  const long after = residentKb(program.child->pid());
  std::cout << "random-SSRC flood: " << flooded << " packets in " << floodSeconds << " s ("
            << static_cast<double>(flooded) / floodSeconds << " /s); then " << answers << " answers to "
            << sentInWindow << " packets in 1 s; resident " << before << " kB before, " << after << " kB after\n";
  EXPECT_GT(flooded, 100000u);
  EXPECT_GE(static_cast<double>(answers), 0.97 * sentInWindow);
  EXPECT_LT(after - before, kMemoryGrowthLimitKb);

  const std::string log = program.stop();
  EXPECT_TRUE(program.exitedCleanly) << log.substr(0, 4000);
  // Flood sources whose RTP stopped give their places to new ones: at most
  // five lines in each 10-second window of the run (two windows).
  EXPECT_LE(countLines(log, "Adding destination SSRC "), 10u);
  EXPECT_LT(log.size(), 64u * 1024) << "the flood must not flood the log";
}

// ---- a new sender after the source table was filled -----------------------

constexpr int kSenderPackets = 300;  // of 64 frames: 0.4 s
constexpr std::uint8_t kOtherPayloadType = 120;

// GStreamer's RTP L16 sender: a 441 Hz sine in 64-frame packets, in real
// time, to the port; or the same audio into a file.
std::vector<std::string> gstSine(const std::string& sink) {
  std::vector<std::string> arguments = {"gst-launch-1.0", "-q", "audiotestsrc", "is-live=true",
                                        "num-buffers=" + std::to_string(kSenderPackets), "samplesperbuffer=64",
                                        "freq=441", "!", "audioconvert", "!",
                                        "audio/x-raw,format=S16BE,rate=48000,channels=2", "!"};
  std::istringstream words(sink);
  for (std::string word; words >> word;) arguments.push_back(word);
  return arguments;
}

std::vector<std::int16_t> bigEndianSamples(const std::uint8_t* bytes, std::size_t count) {
  std::vector<std::int16_t> samples(count / 2);
  for (std::size_t i = 0; i < samples.size(); ++i)
    samples[i] = static_cast<std::int16_t>((bytes[2 * i] << 8) | bytes[2 * i + 1]);
  return samples;
}

enum class Fill { RtcpMembers, RtpOfAnotherPayloadType, RandomSsrcFlood };

struct FillCase {
  const char* name;
  Fill fill;
  bool tableFull;  // no place left for the new sender: the WARN must come
};

void PrintTo(const FillCase& c, std::ostream* out) { *out << c.name; }

class NewSenderAfterFill : public ::testing::TestWithParam<FillCase> {};

// Whatever fills the source table, a GStreamer sender that starts afterwards
// is heard from its first packet: its audio comes out whole, delayed by the
// library, and only what the kernel dropped during a flood may be missing.
TEST_P(NewSenderAfterFill, IsHeardFromItsFirstPacket) {
  if (!rtp::testing::programAvailable("gst-launch-1.0")) GTEST_SKIP() << "GStreamer not installed";
  if (std::system("gst-inspect-1.0 rtpL16pay >/dev/null 2>&1") != 0) GTEST_SKIP() << "rtpL16pay missing";
  const FillCase& c = GetParam();
  testsupport::TempDir dir;
  {
    rtp::testing::ChildProcess reference(gstSine("filesink location=" + (dir.path() / "sine.raw").string()));
    ASSERT_TRUE(reference.started());
    ASSERT_EQ(reference.waitExit(20s), std::optional<int>(0));
  }
  const std::vector<std::uint8_t> referenceBytes = rtp::testing::readFile(dir.path() / "sine.raw");
  const std::vector<std::int16_t> reference = bigEndianSamples(referenceBytes.data(), referenceBytes.size());
  ASSERT_EQ(reference.size(), std::size_t{kSenderPackets} * kFramesPerPacket * 2);

  StreamProcessor program;
  ASSERT_TRUE(program.ready());
  const long before = residentKb(program.child->pid());
  ASSERT_GT(before, 0);

  UdpPort filler;
  std::atomic<bool> floodStop{false};
  std::uint64_t flooded = 0;
  std::thread flood;
  switch (c.fill) {
    case Fill::RtcpMembers:
      // Receiver reports with CNAMEs from 1024 SSRCs in about 0.3 s.
      for (std::uint32_t ssrc = 1; ssrc <= 1024; ++ssrc) {
        filler.sendTo(static_cast<std::uint16_t>(program.listenPort + 1), rtcpReport(0x70000000u + ssrc));
        std::this_thread::sleep_for(300us);
      }
      break;
    case Fill::RtpOfAnotherPayloadType:
      // 1100 SSRCs, two packets in sequence each, in about 0.5 s.
      for (std::uint32_t ssrc = 1; ssrc <= 1100; ++ssrc) {
        for (std::uint16_t sequence = 0; sequence < 2; ++sequence) {
          std::vector<std::uint8_t> datagram =
              rtpHeader(kOtherPayloadType, sequence, sequence * 64u, 0x60000000u + ssrc);
          datagram.insert(datagram.end(), 256, 0x22);
          filler.sendTo(program.listenPort, datagram);
        }
        std::this_thread::sleep_for(450us);
      }
      break;
    case Fill::RandomSsrcFlood:
      flood = std::thread([&] { flooded = floodRandomSsrcs(program.listenPort, floodStop, kOtherPayloadType); });
      std::this_thread::sleep_for(500ms);
      break;
  }
  const std::uint64_t dropsBefore = rtp::testing::udpDrops(program.listenPort);

  std::vector<std::int16_t> output;
  long answers = 0;
  auto collect = [&](std::chrono::milliseconds wait) {
    auto answer = program.destination->receive(wait);
    if (!answer) return false;
    ++answers;
    if (answer->size() > 12) {
      const std::vector<std::int16_t> samples = bigEndianSamples(answer->data() + 12, answer->size() - 12);
      output.insert(output.end(), samples.begin(), samples.end());
    }
    return true;
  };
  rtp::testing::ChildProcess sender(gstSine("rtpL16pay pt=96 ! udpsink host=127.0.0.1 port=" +
                                            std::to_string(program.listenPort)),
                                    (dir.path() / "gst.log").string());
  ASSERT_TRUE(sender.started());
  std::optional<int> status;
  const auto senderDeadline = std::chrono::steady_clock::now() + 30s;
  while (!status && std::chrono::steady_clock::now() < senderDeadline) {
    collect(20ms);
    status = sender.waitExit(0ms);
  }
  while (collect(1s)) {
  }
  floodStop = true;
  if (flood.joinable()) flood.join();
  const std::uint64_t drops = rtp::testing::udpDrops(program.listenPort) - dropsBefore;
  const long after = residentKb(program.child->pid());
  ASSERT_EQ(status, std::optional<int>(0));

  // After the library's delay, every 64-frame block is the next block of
  // the sine that the kernel did not drop, in order.
  const std::size_t frames = output.size() / 2;
  ASSERT_GE(frames, std::size_t{kDelayFrames});
  long wrongLeadIn = 0;
  for (std::size_t i = 0; i < kDelayFrames * 2u; ++i)
    if (output[i] != 0) ++wrongLeadIn;
  const std::size_t blockSamples = kFramesPerPacket * 2;
  std::size_t nextBlock = 0;
  long skippedBlocks = 0;
  long wrongBlocks = 0;
  long firstBlock = -1;
  for (std::size_t start = kDelayFrames * 2u; start + blockSamples <= output.size(); start += blockSamples) {
    std::size_t block = nextBlock;
    const auto first = output.begin() + static_cast<long>(start);
    const auto last = first + static_cast<long>(blockSamples);
    while (block < kSenderPackets &&
           !std::equal(first, last, reference.begin() + static_cast<long>(block * blockSamples)))
      ++block;
    if (block == kSenderPackets) {
      ++wrongBlocks;
      continue;
    }
    if (firstBlock < 0) firstBlock = static_cast<long>(block);
    skippedBlocks += static_cast<long>(block - nextBlock);
    nextBlock = block + 1;
  }
  const long lost = kSenderPackets - answers;
  std::cout << c.name << ": " << answers << " of " << kSenderPackets << " packets answered, first block "
            << firstBlock << ", " << skippedBlocks << " skipped, " << wrongBlocks << " wrong; kernel drops " << drops
            << (c.fill == Fill::RandomSsrcFlood ? ", flood datagrams " + std::to_string(flooded) : std::string())
            << "; resident " << before << " kB before, " << after << " kB after\n";
  EXPECT_EQ(wrongLeadIn, 0);
  EXPECT_EQ(wrongBlocks, 0);
  EXPECT_LT(after - before, kMemoryGrowthLimitKb);
  if (c.fill == Fill::RandomSsrcFlood) {
    EXPECT_LE(static_cast<std::uint64_t>(lost), drops);
    EXPECT_LE(static_cast<std::uint64_t>(skippedBlocks), drops);
    EXPECT_GT(answers, kSenderPackets / 2);
  } else {
    EXPECT_EQ(answers, kSenderPackets);
    EXPECT_EQ(firstBlock, 0);
    EXPECT_EQ(skippedBlocks, 0);
  }

  const std::string log = program.stop();
  EXPECT_TRUE(program.exitedCleanly) << log.substr(0, 4000);
  // A full table is said once, not for every packet of an untracked source.
  const std::size_t fullLines = countLines(log, "RTP source table full");
  std::cout << c.name << ": " << fullLines << " \"RTP source table full\" lines\n";
  EXPECT_LE(fullLines, 2u) << log.substr(0, 4000);
  if (c.tableFull) {
    // Said, with what is dropped and what is not.
    const std::string ending = ", its packets are still handled";
    std::size_t whole = 0;
    for (const std::string& line : test::logLines(log)) {
      if (line.rfind("WARN  RTP source table full (1024 sources): not tracking SSRC ", 0) == 0 &&
          line.find(" from IP:7f000001:") != std::string::npos && line.size() > ending.size() &&
          line.compare(line.size() - ending.size(), ending.size(), ending) == 0)
        ++whole;
    }
    EXPECT_GE(whole, 1u) << log.substr(0, 4000);
  }
  EXPECT_LT(log.size(), 64u * 1024) << "the fill must not flood the log";
}

INSTANTIATE_TEST_SUITE_P(Fills, NewSenderAfterFill,
                         ::testing::Values(FillCase{"RtcpMembers", Fill::RtcpMembers, false},
                                           FillCase{"RtpOfAnotherPayloadType", Fill::RtpOfAnotherPayloadType, true},
                                           FillCase{"RandomSsrcFlood", Fill::RandomSsrcFlood, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vornix
