/*
 * Surrounds an RTP runner with a log to watch, a sender, a collector and known samples. A
 * RunningRunner starts the run loop on a thread and learns from a LogRecorder when the receiver
 * exists, so the recorder has to be there first. Test data goes from makeSignal through quantise
 * and encodeSamples into a StreamSender, which frames it with makeRtp and sends it to the listen
 * port. What comes back is parsed into an OutputCollector's packet list, ready for decodeSamples.
 * sendPaced ties both ends together by holding back input until earlier output has arrived.
 */
#include "runner_test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/sample_format.h"
#include "stream_processor/stream_instance_config.h"
#include "stream_processor/stream_instance_factory.h"
#include "test_support.h"

namespace vornix::rtp_runner_test {

using namespace std::chrono_literals;

// ---- log recorder ------------------------------------------------------------

LogRecorder::LogRecorder() : logger_(std::make_unique<Logger>()) {
  logger_->clearSinks();
  logger_->addSink(this);
  logger_->setLevel(LogLevel::DEBUG);
}

// The logger goes first, while the mutex and line list that write() uses still exist.
LogRecorder::~LogRecorder() { logger_.reset(); }

void LogRecorder::write(LogRecord& record) {
  // The record is copied before the lock is taken, so the mutex is held just for the append.
  LoggedLine line{record.level(), record.message()};
  {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
  }
  // All waiters are woken because each may be waiting for a different text; each rechecks its own
  // count.
  changed_.notify_all();
}

std::vector<LoggedLine> LogRecorder::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

// Works on the copy from lines(), so logging threads are not held up during the matching.
std::vector<std::string> LogRecorder::texts(const std::vector<std::string>& prefixes) const {
  std::vector<std::string> result;
  for (const LoggedLine& line : lines()) {
    for (const std::string& prefix : prefixes) {
      if (line.text.rfind(prefix, 0) == 0) {
        result.push_back(line.text);
        // A line that matches two prefixes is still listed once.
        break;
      }
    }
  }
  return result;
}

std::size_t LogRecorder::count(const std::string& text) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(lines_.begin(), lines_.end(), [&](const LoggedLine& line) { return line.text == text; }));
}

bool LogRecorder::has(int level, const std::string& text) const {
  std::lock_guard lock(mutex_);
  return std::any_of(lines_.begin(), lines_.end(),
                     [&](const LoggedLine& line) { return line.level == level && line.text == text; });
}

// The count is checked before the first wait, so lines logged earlier satisfy it too. To wait for
// a new line, pass the count taken beforehand plus one, as RunningRunner does.
bool LogRecorder::waitFor(const std::string& text, std::chrono::milliseconds timeout, std::size_t times) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    return static_cast<std::size_t>(std::count_if(lines_.begin(), lines_.end(), [&](const LoggedLine& line) {
             return line.text == text;
           })) >= times;
  });
}

// ---- sockets -------------------------------------------------------------------

UdpSocket::UdpSocket(std::uint16_t port, std::uint32_t bindAddress) {
  fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // After a failure fd_ stays -1, which valid() reports and the destructor skips.
  if (fd_ < 0) return;
  const int receiveBuffer = 4 * 1024 * 1024;
  // The kernel may grant less than this; the socket works with whatever size it gets.
  setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(bindAddress);
  if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd_);
    fd_ = -1;
  }
}

UdpSocket::~UdpSocket() {
  if (fd_ >= 0) close(fd_);
}

// Asks the kernel, since a socket bound to port 0 learns its real port only from bind. Gives 0 for
// an invalid socket.
std::uint16_t UdpSocket::port() const {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (fd_ < 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(address.sin_port);
}

bool UdpSocket::sendTo(std::uint16_t port, const std::vector<std::uint8_t>& bytes, std::uint32_t address) {
  sockaddr_in destination{};
  destination.sin_family = AF_INET;
  destination.sin_port = htons(port);
  destination.sin_addr.s_addr = htonl(address);
  // True when the kernel took the whole datagram, which says nothing about anyone receiving it.
  return sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&destination), sizeof destination) ==
         static_cast<ssize_t>(bytes.size());
}

std::optional<std::vector<std::uint8_t>> UdpSocket::receive(std::chrono::milliseconds timeout) {
  pollfd waiting{fd_, POLLIN, 0};
  // Zero is a time-out and a negative result an error; both give null. A negative time-out would
  // make poll wait without limit.
  if (poll(&waiting, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
  // Larger than any UDP payload over IPv4, so recv cannot cut a datagram short.
  std::vector<std::uint8_t> bytes(65536);
  const ssize_t length = recv(fd_, bytes.data(), bytes.size(), 0);
  if (length < 0) return std::nullopt;
  // An empty datagram gives an empty vector, distinct from the null of a time-out.
  bytes.resize(static_cast<std::size_t>(length));
  return bytes;
}

// ---- RTP -----------------------------------------------------------------------

std::vector<std::uint8_t> makeRtp(std::uint8_t payloadType, std::uint16_t sequence, std::uint32_t timestamp,
                                  std::uint32_t ssrc, const std::vector<std::uint8_t>& payload) {
  std::vector<std::uint8_t> packet(12 + payload.size());
  // Version 2 in the top two bits; no padding, extension or CSRC entries, hence the fixed 12-byte
  // header.
  packet[0] = 0x80;
  packet[1] = payloadType & 0x7F;
  packet[2] = static_cast<std::uint8_t>(sequence >> 8);
  packet[3] = static_cast<std::uint8_t>(sequence);
  // Both fields go out in network byte order: timestamp 5000 (0x1388) becomes 00 00 13 88.
  for (int i = 0; i < 4; ++i) {
    packet[4 + i] = static_cast<std::uint8_t>(timestamp >> (24 - 8 * i));
    packet[8 + i] = static_cast<std::uint8_t>(ssrc >> (24 - 8 * i));
  }
  std::copy(payload.begin(), payload.end(), packet.begin() + 12);
  return packet;
}

std::optional<RtpView> parseRtp(const std::vector<std::uint8_t>& bytes) {
  if (bytes.size() < 12 || (bytes[0] >> 6) != 2) return std::nullopt;
  const std::uint8_t type = bytes[1] & 0x7F;
  // RTCP types 200 to 204 lose their top bit in the mask above and show up here as 72 to 76.
  if (type >= 72 && type <= 76) return std::nullopt;  // RTCP
  RtpView view;
  view.payloadType = type;
  view.marker = (bytes[1] & 0x80) != 0;
  view.sequence = static_cast<std::uint16_t>(bytes[2] << 8 | bytes[3]);
  for (int i = 0; i < 4; ++i) {
    view.timestamp = view.timestamp << 8 | bytes[4 + i];
    view.ssrc = view.ssrc << 8 | bytes[8 + i];
  }
  // Each CSRC entry adds 4 bytes: a count of 2 puts the payload at byte 20. The size is checked
  // again before the payload is cut out.
  const std::size_t header = 12 + 4 * static_cast<std::size_t>(bytes[0] & 0x0F);
  if (bytes.size() < header) return std::nullopt;
  view.payload.assign(bytes.begin() + static_cast<std::ptrdiff_t>(header), bytes.end());
  return view;
}

// ---- runner on a thread ----------------------------------------------------------

InstanceFactory makeTestFactory(std::uint16_t sendFrames) {
  StreamInstanceConfig config;
  config.sendFrames = sendFrames;
  return makeStreamInstanceFactory(std::move(config));
}

RunningRunner::RunningRunner(const RunnerSetup& setup, const LogRecorder& log) : setup_(setup) {
  runner_ = std::make_unique<RtpRunner>(setup_.factory ? setup_.factory : makeTestFactory(setup_.sendFrames));
  // Port 0: the runner binds a pair the system chooses and tells it back.
  const int configured = runner_->configure(setup_);
  if (configured != 0) return;
  // Counted before the thread starts: the same log may already hold this line from an earlier
  // runner, and counting later could include the new line and wait for one more.
  const std::size_t createdBefore = log.count(" Created RTP receiver");
  thread_ = std::thread([this] { status_ = runner_->run(&stopFlag_); });
  ready_ = log.waitFor(" Created RTP receiver", 5s, createdBefore + 1);
  // Written by the run thread before the line above was logged.
  if (ready_) setup_.listenPort = runner_->settings().listenPort;
  ready_ = ready_ && setup_.listenPort != 0;
}

RunningRunner::~RunningRunner() { stop(); }

int RunningRunner::stop() {
  // A second call finds no thread to join and returns the same status, so stop(), destroy() and
  // the destructor can follow each other.
  if (thread_.joinable()) {
    // The flag has to be set before the datagram goes out. The other way round, the loop could
    // consume the datagram, see no flag and block again.
    stopFlag_ = 1;
    UdpSocket waker;
    waker.sendTo(setup_.listenPort, {0});
    thread_.join();
  }
  // The run thread wrote this before join() returned. It is 0 if the thread was never started.
  return status_;
}

void RunningRunner::destroy() {
  // The thread uses the runner until it is joined. Afterwards runner() has nothing to refer to.
  stop();
  runner_.reset();
}

OutputCollector::OutputCollector(std::uint16_t port) : socket_(port) {}

bool holdsRtcpBye(const std::vector<std::uint8_t>& datagram) {
  for (std::size_t at = 0; at + 4 <= datagram.size();) {
    if (datagram[at + 1] == 203) return true;
    // The length field counts 32-bit words less one: 6 means 4 * (1 + 6) = 28 bytes. The step is
    // at least 4, so the walk ends even on odd input.
    at += 4 * (1 + (static_cast<std::size_t>(datagram[at + 2]) << 8 | datagram[at + 3]));
  }
  return false;
}

// `count` is the total in `packets`, including those from earlier calls. The deadline is fixed at
// the start, so datagrams that are no RTP do not prolong the wait.
bool OutputCollector::waitForPackets(std::size_t count, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (packets.size() < count) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (auto bytes = socket_.receive(left)) {
      if (auto view = parseRtp(*bytes)) packets.push_back(std::move(*view));
    }
  }
  return true;
}

// The time-out starts afresh with each datagram, so this returns after a gap of `quiet`, not after
// a total of `quiet`.
void OutputCollector::drainFor(std::chrono::milliseconds quiet) {
  while (auto bytes = socket_.receive(quiet)) {
    if (auto view = parseRtp(*bytes)) packets.push_back(std::move(*view));
  }
}

StreamSender::StreamSender(std::uint32_t streamSsrc, std::uint8_t type, std::uint32_t bindAddress)
    : ssrc(streamSsrc), payloadType(type), socket_(0, bindAddress) {}

bool StreamSender::send(std::uint16_t port, const std::vector<std::uint8_t>& payload, std::uint32_t frames) {
  const bool sent = socket_.sendTo(port, makeRtp(payloadType, sequence, timestamp, ssrc, payload));
  // Sequence and timestamp advance even if the send failed, so the next packet shows the gap. The
  // sequence wraps from 65535 to 0.
  ++sequence;
  timestamp += frames;
  return sent;
}

bool sendPaced(StreamSender& sender, std::uint16_t port, const std::vector<std::vector<std::uint8_t>>& payloads,
               std::uint32_t framesPerPayload, OutputCollector& collector, double outputsPerInput) {
  constexpr std::size_t kWindow = 4;
  const std::size_t start = collector.packets.size();
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    if (i >= kWindow) {
      // With 0.5 outputs per input, packet 10 waits for floor(6 * 0.5) = 3 outputs and packet 7
      // for floor(1.5) = 1, since half an output cannot arrive.
      const auto answered = static_cast<std::size_t>(std::floor(static_cast<double>(i - kWindow) * outputsPerInput));
      if (!collector.waitForPackets(start + answered, 5s)) return false;
    }
    if (!sender.send(port, payloads[i], framesPerPayload)) return false;
  }
  // Rounded down as well: 5 payloads at 0.5 must bring 2 outputs, and the odd last one is not
  // waited for.
  const auto total = static_cast<std::size_t>(std::floor(static_cast<double>(payloads.size()) * outputsPerInput));
  return collector.waitForPackets(start + total, 5s);
}

// ---- samples -------------------------------------------------------------------

std::vector<float> makeSignal(std::size_t frames) {
  std::vector<float> samples(frames * 2);
  for (std::size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / 48000.0;
    samples[2 * i] = static_cast<float>(0.45 * std::sin(2 * M_PI * 997.0 * t));
    // Phase and offset set the right channel apart from the first frame on: it starts near 0.152,
    // the left at 0. It stays within -0.4 and 0.2.
    samples[2 * i + 1] = static_cast<float>(0.3 * std::sin(2 * M_PI * 311.0 * t + 1.0) - 0.1);
  }
  return samples;
}

namespace {

// Steps per unit for 16 and 24 bits. 0 marks the 4-byte formats, which callers must handle before
// dividing or multiplying by it.
double scaleOf(int format) {
  switch (bytesPerSample(format)) {
    case 2: return 32768.0;
    case 3: return 8388608.0;
    default: return 0.0;
  }
}

// Relies on the numbering of the format constants: even ones are read and written high byte first.
bool bigEndian(int format) { return format % 2 == 0; }

}  // namespace

std::vector<float> quantise(const std::vector<float>& samples, int format) {
  std::vector<float> result(samples);
  double scale = scaleOf(format);
  // 32-bit integers carry more than a float: keep to a 24-bit grid so the
  // round trip through the library's floats is exact.
  if (format == S32_LE || format == S32_BE) scale = 8388608.0;
  if (scale == 0.0) return result;
  // At 16 bits 0.1 becomes lround(3276.8) = 3277, then 3277 / 32768, about 0.100006. Up to 24 bits
  // such steps fit a float exactly.
  for (float& sample : result) sample = static_cast<float>(std::lround(sample * scale) / scale);
  return result;
}

// Samples must lie in [-1, 1), since nothing clamps: at 16 bits 1.0 would give 32768, which reads
// back as -1.
std::vector<std::uint8_t> encodeSamples(const std::vector<float>& samples, int format) {
  const int width = bytesPerSample(format);
  std::vector<std::uint8_t> bytes(samples.size() * static_cast<std::size_t>(width));
  for (std::size_t i = 0; i < samples.size(); ++i) {
    std::uint32_t word = 0;
    if (format == F32_LE || format == F32_BE) {
      std::memcpy(&word, &samples[i], 4);
    } else if (format == S32_LE || format == S32_BE) {
      // Same 24-bit grid as quantise, moved up one byte: 0.5 gives 4194304 * 256 = 0x40000000, and
      // the lowest byte is zero.
      word = static_cast<std::uint32_t>(static_cast<std::int32_t>(std::lround(samples[i] * 8388608.0)) * 256);
    } else {
      word = static_cast<std::uint32_t>(static_cast<std::int32_t>(std::lround(samples[i] * scaleOf(format))));
    }
    for (int b = 0; b < width; ++b) {
      // For three bytes the shifts are 16, 8, 0 in big-endian order and 0, 8, 16 in little-endian.
      const int shift = bigEndian(format) ? 8 * (width - 1 - b) : 8 * b;
      bytes[i * static_cast<std::size_t>(width) + static_cast<std::size_t>(b)] =
          static_cast<std::uint8_t>(word >> shift);
    }
  }
  return bytes;
}

std::vector<float> decodeSamples(const std::vector<std::uint8_t>& bytes, int format) {
  const int width = bytesPerSample(format);
  // Trailing bytes that do not fill a sample are dropped.
  std::vector<float> samples(bytes.size() / static_cast<std::size_t>(width));
  for (std::size_t i = 0; i < samples.size(); ++i) {
    std::uint32_t word = 0;
    for (int b = 0; b < width; ++b) {
      const int shift = bigEndian(format) ? 8 * (width - 1 - b) : 8 * b;
      word |= static_cast<std::uint32_t>(bytes[i * static_cast<std::size_t>(width) + static_cast<std::size_t>(b)])
              << shift;
    }
    if (format == F32_LE || format == F32_BE) {
      std::memcpy(&samples[i], &word, 4);
    } else if (width == 4) {
      samples[i] = static_cast<float>(static_cast<double>(static_cast<std::int32_t>(word)) / 2147483648.0);
    } else {
      const int bits = 8 * width;
      // Moves the sample's sign bit to bit 31 and back down to extend it: 16-bit 0x8000 becomes
      // -32768 and decodes to -1.0, not +1.0.
      std::int32_t value = static_cast<std::int32_t>(word << (32 - bits)) >> (32 - bits);
      samples[i] = static_cast<float>(value / scaleOf(format));
    }
  }
  return samples;
}

}  // namespace vornix::rtp_runner_test
