// The console log of a real program whose standard error nobody reads: the
// stream processor in RTP mode, its standard error a pipe that is full before
// it starts, and a burst of log lines far beyond what any buffer holds. Every
// packet still comes out processed; once standard error is read, the lines
// come in order with one line for those that had to be dropped.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/free_port.h"
#include "support/json_line_burst.h"
#include "support/stalled_pipe.h"
#include "test_support.h"

namespace vornix {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kFramesPerPacket = 64;
constexpr std::size_t kPayloadBytes = kFramesPerPacket * 4;  // S16_BE stereo, payload type 96
constexpr int kPackets = 400;
// Each change logs a line of about 80 bytes: several times what the log
// buffer holds.
constexpr int kBurstChanges = 10000;

// The destination of the processed packets, on 127.0.0.1.
class UdpReceiver {
 public:
  UdpReceiver() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    const int bytes = 4 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  }
  ~UdpReceiver() { ::close(fd_); }
  UdpReceiver(const UdpReceiver&) = delete;
  UdpReceiver& operator=(const UdpReceiver&) = delete;
  std::uint16_t port() const { return port_; }

  // Datagrams until `count` have come or none came for `quiet`.
  std::vector<std::vector<std::uint8_t>> receive(int count, std::chrono::milliseconds quiet) {
    std::vector<std::vector<std::uint8_t>> datagrams;
    while (static_cast<int>(datagrams.size()) < count) {
      pollfd readable{fd_, POLLIN, 0};
      if (::poll(&readable, 1, static_cast<int>(quiet.count())) <= 0) break;
      std::vector<std::uint8_t> datagram(2048);
      const ssize_t n = ::recv(fd_, datagram.data(), datagram.size(), 0);
      if (n < 0) break;
      datagram.resize(static_cast<std::size_t>(n));
      datagrams.push_back(std::move(datagram));
    }
    return datagrams;
  }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t found = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++found;
  return found;
}

TEST(StalledStandardErrorTest, StreamProcessorProcessesEveryPacketAndKeepsItsLinesInOrder) {
  const std::uint16_t listenPort = rtp::testing::pickFreePortPair();
  const std::uint16_t jsonPort = testsupport::freeLoopbackTcpPort();
  UdpReceiver destination;
  testsupport::StalledPipe stderrPipe;

  testsupport::ChildOptions options;
  options.arguments = {STREAM_PROCESSOR_PATH, "-vvvvv", "-p", std::to_string(listenPort), "-B", "127.0.0.1",
                       "-I", "127.0.0.1", "-P", std::to_string(destination.port()), "-j",
                       std::to_string(jsonPort)};
  std::vector<std::string> environment = {"STATE_DIR=", "SCHED_PRIO=0", "PATH=/usr/bin:/bin"};
  for (std::string& entry : testsupport::sanitizerEnvironment()) environment.push_back(std::move(entry));
  options.exactEnvironment = environment;
  options.stderrTarget = testsupport::Output::toFile(stderrPipe.writerPath());
  testsupport::ChildProcess processor(std::move(options));
  stderrPipe.childStarted();

  // Nothing can be read from the log: readiness is the bound ports.
  ASSERT_TRUE(rtp::testing::waitForUdpPortBound(listenPort, 10s)) << "the processor did not start its receiver";
  EXPECT_EQ(testsupport::sendJsonLines(jsonPort, testsupport::r128Toggles(kBurstChanges), 30s), kBurstChanges)
      << "the JSON port stopped answering";

  rtp::testing::RawSender sender;
  for (int index = 0; index < kPackets; ++index) {
    sender.send(listenPort, rtp::testing::rtpDatagram(static_cast<std::uint16_t>(100 + index),
                                                      static_cast<std::uint32_t>(index * kFramesPerPacket),
                                                      0x51a11edu, kPayloadBytes));
    // Paced a little, so that the socket's buffer is never what limits.
    if (index % 50 == 49) std::this_thread::sleep_for(5ms);
  }
  const auto packets = destination.receive(kPackets, 5s);
  EXPECT_EQ(packets.size(), static_cast<std::size_t>(kPackets)) << "packets held up by standard error";
  for (const auto& packet : packets) ASSERT_EQ(packet.size(), 12 + kPayloadBytes);

  stderrPipe.startReading();
  ASSERT_TRUE(stderrPipe.waitFor("WARN  Dropped ", 10s)) << "no line for the dropped lines";
  processor.sendSignal(SIGTERM);
  const auto status = processor.waitForExit(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(testsupport::exitCodeOrSignal(*status), 0);
  const std::string err = stderrPipe.textAtEnd(10s);

  EXPECT_EQ(count(err, " log lines: standard error was blocked\n"), 1u) << err.substr(0, 2000);
  const std::size_t version = err.find("INFO  TOLVEX VORNIX.ZQ Version");
  const std::size_t dropped = err.find("WARN  Dropped ");
  const std::size_t ended = err.find("INFO  Audio ended status 0\n");
  EXPECT_LT(version, dropped);
  EXPECT_NE(ended, std::string::npos);
  EXPECT_LT(dropped, ended);
  // Whole lines only: every line starts with its date.
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);) {
    ASSERT_GE(line.size(), 24u) << line;
    ASSERT_TRUE(line[4] == '-' && line[7] == '-' && line[10] == ' ' && line[13] == ':') << line;
  }
}

}  // namespace
}  // namespace vornix
