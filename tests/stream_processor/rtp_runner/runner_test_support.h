#pragma once

// Helpers of the RTP runner tests: a log recorder, raw UDP sockets that send
// crafted RTP and receive what the runner sends, a runner running on its
// own thread, and sample coding independent of the library's conversions.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/logger.h"
#include "core/stop_signal.h"
#include "stream_processor/rtp_runner.h"

namespace vornix::rtp_runner_test {

inline constexpr std::uint32_t kLoopback = 0x7F000001;  // 127.0.0.1

struct LoggedLine {
  int level;
  std::string text;
};

// The process-wide logger for the test's life (level DEBUG), recording every
// line in memory. Lines may come from the runner's thread.
class LogRecorder : public LogSink {
 public:
  LogRecorder();
  ~LogRecorder() override;

  void write(LogRecord& record) override;
  std::vector<LoggedLine> lines() const;
  // Lines whose text starts with one of the prefixes, in order.
  std::vector<std::string> texts(const std::vector<std::string>& prefixes) const;
  std::size_t count(const std::string& text) const;
  bool has(int level, const std::string& text) const;
  // Waits until `text` was logged `times` times or more.
  bool waitFor(const std::string& text, std::chrono::milliseconds timeout, std::size_t times = 1) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<LoggedLine> lines_;
  std::unique_ptr<Logger> logger_;
};

// A UDP socket on 127.0.0.1 (bound to `port`, 0 = any free one).
class UdpSocket {
 public:
  explicit UdpSocket(std::uint16_t port = 0, std::uint32_t bindAddress = kLoopback);
  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  bool valid() const { return fd_ >= 0; }
  std::uint16_t port() const;
  int fd() const { return fd_; }
  bool sendTo(std::uint16_t port, const std::vector<std::uint8_t>& bytes, std::uint32_t address = kLoopback);
  std::optional<std::vector<std::uint8_t>> receive(std::chrono::milliseconds timeout);

 private:
  int fd_ = -1;
};

std::vector<std::uint8_t> makeRtp(std::uint8_t payloadType, std::uint16_t sequence, std::uint32_t timestamp,
                                  std::uint32_t ssrc, const std::vector<std::uint8_t>& payload);

struct RtpView {
  std::uint8_t payloadType = 0;
  bool marker = false;
  std::uint16_t sequence = 0;
  std::uint32_t timestamp = 0;
  std::uint32_t ssrc = 0;
  std::vector<std::uint8_t> payload;
};
// Null for RTCP or anything that is no RTP packet.
std::optional<RtpView> parseRtp(const std::vector<std::uint8_t>& bytes);

// Settings of a runner under test: the program's own, except that ports 0
// are picked free and the sent payload type follows the received one.
struct RunnerSetup : RtpRunnerConfig {
  RunnerSetup() {
    listenPort = 0;
    destinationPort = 0;
    sentPayloadType = 0;
  }
  InstanceFactory factory;  // empty: makeTestFactory(sendFrames)
};

// The stream processor's own factory with no ports and no storage.
InstanceFactory makeTestFactory(std::uint16_t sendFrames);

// A configured runner whose run loop runs on its own thread; the destructor
// stops it.
class RunningRunner {
 public:
  RunningRunner(const RunnerSetup& setup, const LogRecorder& log);
  ~RunningRunner();
  RunningRunner(const RunningRunner&) = delete;
  RunningRunner& operator=(const RunningRunner&) = delete;

  // False when configure refused or the receiver was not created in time.
  bool ready() const { return ready_; }
  std::uint16_t listenPort() const { return setup_.listenPort; }
  // Sets the stop flag, wakes the loop with a stray datagram and joins;
  // the run status.
  int stop();
  // Stops and destroys the runner (and with it its sessions and instance).
  void destroy();
  // Only while stopped (after stop()).
  RtpRunner& runner() { return *runner_; }

 private:
  RunnerSetup setup_;
  std::unique_ptr<RtpRunner> runner_;
  volatile StopFlag stopFlag_ = 0;
  std::thread thread_;
  int status_ = 0;
  bool ready_ = false;
};

// Collects what the runner sends to one port.
class OutputCollector {
 public:
  explicit OutputCollector(std::uint16_t port = 0);
  std::uint16_t port() const { return socket_.port(); }
  UdpSocket& socket() { return socket_; }
  // Receives until `count` RTP packets have come in or the time-out passed.
  bool waitForPackets(std::size_t count, std::chrono::milliseconds timeout);
  // Receives whatever comes in during `quiet`.
  void drainFor(std::chrono::milliseconds quiet);
  std::vector<RtpView> packets;

 private:
  UdpSocket socket_;
};

// Whether an RTCP compound datagram holds a BYE.
bool holdsRtcpBye(const std::vector<std::uint8_t>& datagram);

// Sends RTP packets of one stream with consecutive sequence numbers and
// timestamps that advance by the frame count, from `bindAddress` (another
// loopback address stands for another host).
class StreamSender {
 public:
  explicit StreamSender(std::uint32_t ssrc = 0x1234ABCD, std::uint8_t payloadType = 96,
                        std::uint32_t bindAddress = kLoopback);
  bool send(std::uint16_t port, const std::vector<std::uint8_t>& payload, std::uint32_t frames);
  UdpSocket& socket() { return socket_; }

  std::uint16_t sequence = 1000;
  std::uint32_t timestamp = 5000;
  std::uint32_t ssrc;
  std::uint8_t payloadType;

 private:
  UdpSocket socket_;
};

// Sends every payload with a window of unanswered packets, so the runner's
// 32 KiB receive buffer never overflows: before packet i goes out, the
// outputs answering packets up to i - window must have come back.
// `outputsPerInput` is sent packets per received packet (1 for the direct
// path, 0.5 when two received packets make one sent).
bool sendPaced(StreamSender& sender, std::uint16_t port, const std::vector<std::vector<std::uint8_t>>& payloads,
               std::uint32_t framesPerPayload, OutputCollector& collector, double outputsPerInput);

// ---- samples ---------------------------------------------------------------

// Test signal in [-0.5, 0.5): a different sine per channel, so lost, repeated
// or swapped samples show.
std::vector<float> makeSignal(std::size_t frames);
// Codes float samples (exactly representable steps for the integer formats:
// the signal is quantised first) and back, independent of the library.
std::vector<std::uint8_t> encodeSamples(const std::vector<float>& samples, int format);
std::vector<float> decodeSamples(const std::vector<std::uint8_t>& bytes, int format);
// The signal as the format can carry it (integer formats quantised).
std::vector<float> quantise(const std::vector<float>& samples, int format);

}  // namespace vornix::rtp_runner_test
