// The program in its default RTP mode on loopback: main hands the runner its
// settings (addresses in the right byte order, ports, format), the audio comes
// back processed to the configured destination, and a stop signal ends the run
// with status 0.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "program_run.h"

namespace vornix {
namespace {

using test::hasLine;
using test::ProgramResult;
using test::ProgramRun;

// Starts the stream processor as a child process, plays a short stereo sine to it over UDP and
// compares the answers sample by sample. While the program runs, a callback waits for the
// receiver's log line, sends the packets, collects the answers and then sends SIGTERM. Packets
// must not go out before that line, as UDP would lose them on a port nobody has opened yet. Exit
// status, log and audio are checked after the program has ended.
constexpr int kFramesPerPacket = 64;
constexpr int kPackets = 24;
constexpr int kBytesPerFrame = 4;  // S16_BE stereo
// The output lags the input by this many frames: 240 is 3.75 packets of 64, so the first three
// answers and 48 frames of the fourth are silent.
constexpr int kDelayFrames = 240;

class UdpSocket {
 public:
  // Non-blocking, so that the callback can read until the queue is empty without being held up.
  UdpSocket() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)) {}
  ~UdpSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  bool bindLoopback(int port) {
    sockaddr_in address = loopback(port);
    return ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  void sendTo(int port, const std::vector<std::uint8_t>& datagram) {
    sockaddr_in address = loopback(port);
    ::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  bool receive(std::vector<std::uint8_t>& datagram) {
    // Full size for the call, then cut to the bytes read; a longer datagram would be truncated.
    // With nothing waiting recv gives -1 and the vector stays at 2048 bytes.
    datagram.resize(2048);
    const ssize_t n = ::recv(fd_, datagram.data(), datagram.size(), 0);
    if (n < 0) return false;
    datagram.resize(static_cast<std::size_t>(n));
    return true;
  }

 private:
  static sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    return address;
  }
  int fd_;
};

std::int16_t inputSample(int frame, int channel) {
  // The channel number shifts the phase by one radian, so swapped channels show up: at frame 0
  // channel 0 is 0 and channel 1 is 6731, cut from 6731.77.
  return static_cast<std::int16_t>(8000.0 * std::sin(0.02 * frame + channel));
}

std::vector<std::uint8_t> rtpPacket(int index) {
  // 0x80 is RTP version 2 with no padding, extension or CSRC list; 96 leaves the marker bit clear.
  // Packet 1 has sequence 1001 and timestamp 5064, and a packet is 12 + 64 * 4 = 268 bytes.
  std::vector<std::uint8_t> packet = {0x80, 96};
  const std::uint16_t sequence = static_cast<std::uint16_t>(1000 + index);
  const std::uint32_t timestamp = 5000u + static_cast<std::uint32_t>(index * kFramesPerPacket);
  const std::uint32_t ssrc = 0x1234abcd;
  packet.push_back(static_cast<std::uint8_t>(sequence >> 8));
  packet.push_back(static_cast<std::uint8_t>(sequence));
  for (int shift = 24; shift >= 0; shift -= 8) packet.push_back(static_cast<std::uint8_t>(timestamp >> shift));
  for (int shift = 24; shift >= 0; shift -= 8) packet.push_back(static_cast<std::uint8_t>(ssrc >> shift));
  for (int frame = 0; frame < kFramesPerPacket; ++frame) {
    for (int channel = 0; channel < 2; ++channel) {
      const auto value = static_cast<std::uint16_t>(inputSample(index * kFramesPerPacket + frame, channel));
      packet.push_back(static_cast<std::uint8_t>(value >> 8));
      packet.push_back(static_cast<std::uint8_t>(value));
    }
  }
  return packet;
}

TEST(RtpModeProgramTest, ProcessedAudioGoesToTheDestinationAndAStopEndsTheRun) {
  const int listenPort = test::freePort(SOCK_DGRAM, true);
  const int destinationPort = test::freePort(SOCK_DGRAM, true);
  ASSERT_NE(listenPort, 0);
  UdpSocket receiver;
  ASSERT_TRUE(receiver.bindLoopback(destinationPort));
  UdpSocket sender;

  ProgramRun run;
  run.arguments = {STREAM_PROCESSOR_PATH, "-vvvvv", "-p", std::to_string(listenPort), "-B", "127.0.0.1",
                   "-I", "127.0.0.1", "-P", std::to_string(destinationPort), "-j",
                   std::to_string(test::freePort())};
  run.environment = {"STATE_DIR=", "SCHED_PRIO=0"};
  run.closeInput = false;
  run.limit = std::chrono::seconds(20);

  bool sent = false;
  bool signalled = false;
  std::vector<std::vector<std::uint8_t>> answers;
  const auto giveUpAt = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  run.whileRunning = [&](pid_t pid, const std::string&, const std::string& err) {
    if (!sent) {
      if (err.find(" Created RTP receiver") == std::string::npos) return false;
      for (int index = 0; index < kPackets; ++index) sender.sendTo(listenPort, rtpPacket(index));
      sent = true;
    }
    std::vector<std::uint8_t> datagram;
    while (receiver.receive(datagram)) answers.push_back(datagram);
    // At the deadline the signal goes out even if answers are missing, well before the 20 second
    // limit of the run; the packet count then fails below.
    if (answers.size() < kPackets && std::chrono::steady_clock::now() < giveUpAt) return false;
    ::kill(pid, SIGTERM);
    signalled = true;
    return true;
  };
  const ProgramResult result = test::runProgram(run);
  // Stays false if the receiver line never appeared, as the callback then returns before it
  // reaches the kill.
  ASSERT_TRUE(signalled);
  ASSERT_TRUE(result.finished) << result.err;
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_TRUE(hasLine(result.err, "INFO  Setting process realtime priority has been disabled (SCHED_PRIO=0)"));
  EXPECT_TRUE(hasLine(result.err, "VERB    Bind input RTP ip   127.0.0.1"));
  EXPECT_TRUE(hasLine(result.err, "VERB  Using RTP dest   ip   127.0.0.1"));
  EXPECT_TRUE(hasLine(result.err, "INFO  Audio ended status 0")) << result.err;

  ASSERT_EQ(answers.size(), static_cast<std::size_t>(kPackets)) << result.err;
  std::vector<std::int16_t> output;
  for (const auto& answer : answers) {
    ASSERT_EQ(answer.size(), 12u + kFramesPerPacket * kBytesPerFrame);
    EXPECT_EQ(answer[1] & 0x7f, 96);
    EXPECT_EQ(answer[1] & 0x80, 0) << "marker bit";
    for (std::size_t offset = 12; offset < answer.size(); offset += 2) {
      output.push_back(static_cast<std::int16_t>((answer[offset] << 8) | answer[offset + 1]));
    }
  }
  for (int frame = 0; frame < kPackets * kFramesPerPacket; ++frame) {
    for (int channel = 0; channel < 2; ++channel) {
      // Frame 240 is compared with input frame 0 and the last one, 1535, with 1295, so the final
      // 240 input frames are sent but not compared. The tolerance of 1 allows for rounding.
      const int expected = frame < kDelayFrames ? 0 : inputSample(frame - kDelayFrames, channel);
      ASSERT_NEAR(output[2 * frame + channel], expected, 1) << "frame " << frame;
    }
  }
}

}  // namespace
}  // namespace vornix
