/*
 * Runs helper programs, sends hand-built datagrams over loopback, reads socket state from /proc
 * and makes repeatable audio for the RTP tests. Port helpers ask the kernel for a port and let it
 * go again, so that a child can bind it; the /proc readers then watch that port from outside the
 * child. The namespace helpers form a chain: find an unshare flag that works here, run this same
 * binary under it with its output in a log, then judge the exit status and the log text. Failures
 * come back as empty values, zero or false, and only the last link of that chain reports to gtest.
 */
#include "test_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

namespace vornix::rtp::testing {

namespace {

testsupport::ChildOptions peerOptions(const std::vector<std::string>& argv, const std::string& logPath) {
  testsupport::ChildOptions options;
  options.arguments = argv;
  // Appending keeps what the log already holds, so several children can write to one file in turn.
  options.stdoutTarget = logPath.empty() ? testsupport::Output::discard()
                                         : testsupport::Output::toFile(logPath, /*append=*/true);
  options.stderrTarget = testsupport::Output::sameAsStdout();
  return options;
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& logPath)
    : child_(peerOptions(argv, logPath)) {}

// Empty both for a child that never started and for one still running, so callers check started()
// first. A timeout of zero turns this into a poll.
std::optional<int> ChildProcess::waitExit(std::chrono::milliseconds timeout) {
  if (!child_.started()) return std::nullopt;
  const std::optional<int> status = child_.waitForExit(timeout);
  if (!status) return std::nullopt;
  return testsupport::exitCodeOrSignal(*status);
}

namespace {

// The caller owns the returned descriptor. Port 0 lets the kernel choose, and bindPort-style
// lookups through boundPort then tell which. A failed socket() needs no check of its own: bind on
// -1 fails too, and -1 is returned.
int bindUdp(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

uint16_t boundPort(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

}  // namespace

std::size_t sendBatch(int fd, uint16_t port, const std::vector<std::vector<uint8_t>>& datagrams) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Both arrays get their full size up front, because each message keeps a pointer into vectors
  // that a later reallocation would break. All messages share the one address.
  std::vector<iovec> vectors(datagrams.size());
  std::vector<mmsghdr> messages(datagrams.size());
  for (std::size_t i = 0; i < datagrams.size(); ++i) {
    // sendmmsg only reads the payloads it is given.
    vectors[i] = {const_cast<uint8_t*>(datagrams[i].data()), datagrams[i].size()};
    messages[i].msg_hdr.msg_name = &to;
    messages[i].msg_hdr.msg_namelen = sizeof to;
    messages[i].msg_hdr.msg_iov = &vectors[i];
    messages[i].msg_hdr.msg_iovlen = 1;
  }
  // The kernel may take only the first part of the batch, and the count says how many. An error
  // gives -1, which becomes 0 here.
  const int done = ::sendmmsg(fd, messages.data(), static_cast<unsigned>(messages.size()), 0);
  return done > 0 ? static_cast<std::size_t>(done) : 0;
}

// Gives 0 when 200 attempts find no pair, so callers must check for it.
uint16_t pickFreePortPair() {
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int first = bindUdp(0);
    if (first < 0) continue;
    const uint16_t port = boundPort(first);
    // RTP takes the even port and RTCP the next one up: 40001 is turned down, while 40002 leads to
    // a try at 40003.
    if (port % 2 != 0 || port == 65535) {
      close(first);
      continue;
    }
    const int second = bindUdp(static_cast<uint16_t>(port + 1));
    // The first socket stays open until the second bind has been tried, and is closed on both
    // outcomes.
    close(first);
    if (second < 0) continue;
    close(second);
    return port;
  }
  return 0;
}

bool waitForUdpPortBound(uint16_t port, std::chrono::milliseconds timeout) {
  char needle[16];
  std::snprintf(needle, sizeof needle, ":%04X ", port);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // Opened anew in each round, since the table has to be read afresh to show sockets bound since
    // the last look.
    std::ifstream table("/proc/net/udp");
    std::string line;
    std::getline(table, line);  // column titles
    while (std::getline(table, line)) {
      // "  sl  local_address rem_address ..." : the local port follows the first colon pair.
      std::istringstream fields(line);
      std::string slot, local;
      fields >> slot >> local;
      // The address is eight hex digits, so for port 8080 substr(8) of "0100007F:1F90" is ":1F90";
      // the added space matches the one in needle. The size test keeps substr within the string.
      if (local.size() > 9 && (local.substr(8) + " ") == needle) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Sums over every socket on the port. The counters run from each socket's creation, so a test
// takes a reading before and after and subtracts. With no socket on the port the result is 0.
uint64_t udpDrops(uint16_t port) {
  std::ifstream table("/proc/net/udp");
  std::string line;
  std::getline(table, line);  // column titles
  char wanted[16];
  std::snprintf(wanted, sizeof wanted, ":%04X", port);
  uint64_t drops = 0;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::vector<std::string> field;
    for (std::string word; fields >> word;) field.push_back(word);
    // A full row has 13 words with the drop count last; shorter rows are passed over before
    // field[1] is touched.
    if (field.size() < 13 || field[1].size() < 5 || field[1].substr(field[1].size() - 5) != wanted) continue;
    drops += std::stoull(field.back());
  }
  return drops;
}

// The name goes into the shell line as it is, so pass a bare program name.
bool programAvailable(const std::string& name) {
  const std::string command = "command -v " + name + " >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

// A file that cannot be opened gives an empty vector, the same as an empty file.
std::vector<uint8_t> readFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

void writeFile(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream file(path, std::ios::binary);
  file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

namespace {

std::vector<uint8_t> makeStereo(size_t frames, int bytesPerSample) {
  std::vector<uint8_t> bytes;
  bytes.reserve(frames * 2 * static_cast<size_t>(bytesPerSample));
  const int bits = bytesPerSample * 8;
  for (size_t frame = 0; frame < frames; ++frame) {
    for (int channel = 0; channel < 2; ++channel) {
      // Distinct per channel and per frame, both signs, all bytes in play.
      const int64_t range = int64_t{1} << (bits - 1);
      // The remainder lies in 0 to 2 * range - 1, so the value fits the signed sample exactly. At
      // 16 bits, frame 0 gives -32768 (80 00) on the left and 12345 - 32768 = -20423 (B0 39) on
      // the right. Both steps are odd, so a 16-bit channel repeats only after 65536 frames.
      const int64_t value = ((static_cast<int64_t>(frame) * (channel ? 7919 : 104729) + channel * 12345) % (2 * range)) - range;
      const auto word = static_cast<uint32_t>(value);
      for (int b = bytesPerSample - 1; b >= 0; --b) bytes.push_back(static_cast<uint8_t>(word >> (8 * b)));
    }
  }
  return bytes;
}

void appendLittle(std::vector<uint8_t>& out, uint32_t value, int bytes) {
  for (int b = 0; b < bytes; ++b) out.push_back(static_cast<uint8_t>(value >> (8 * b)));
}

}  // namespace

std::vector<uint8_t> makeS24BeStereo(size_t frames) { return makeStereo(frames, 3); }
std::vector<uint8_t> makeS16BeStereo(size_t frames) { return makeStereo(frames, 2); }

// Assumes 48 kHz stereo, and bigEndian must hold whole samples, since the copy loop reads
// bytesPerSample bytes from each start. For 100 frames of 24 bits there are 600 data bytes, a
// block of 6 and 288000 bytes per second.
std::vector<uint8_t> wavFromBigEndian(const std::vector<uint8_t>& bigEndian, int bytesPerSample) {
  std::vector<uint8_t> wav;
  const auto dataBytes = static_cast<uint32_t>(bigEndian.size());
  const uint32_t rate = 48000;
  const uint16_t channels = 2;
  const uint16_t blockAlign = static_cast<uint16_t>(channels * bytesPerSample);
  for (char c : std::string("RIFF")) wav.push_back(static_cast<uint8_t>(c));
  // The RIFF size leaves out its own tag and size field: 44 header bytes minus 8, plus the data.
  appendLittle(wav, 36 + dataBytes, 4);
  for (char c : std::string("WAVEfmt ")) wav.push_back(static_cast<uint8_t>(c));
  appendLittle(wav, 16, 4);
  appendLittle(wav, 1, 2);  // PCM
  appendLittle(wav, channels, 2);
  appendLittle(wav, rate, 4);
  appendLittle(wav, rate * blockAlign, 4);
  appendLittle(wav, blockAlign, 2);
  appendLittle(wav, static_cast<uint32_t>(bytesPerSample * 8), 2);
  for (char c : std::string("data")) wav.push_back(static_cast<uint8_t>(c));
  appendLittle(wav, dataBytes, 4);
  // Reverses the bytes within each sample and keeps the sample order: 12 34 56 becomes 56 34 12.
  for (size_t i = 0; i < bigEndian.size(); i += static_cast<size_t>(bytesPerSample))
    for (int b = bytesPerSample - 1; b >= 0; --b) wav.push_back(bigEndian[i + static_cast<size_t>(b)]);
  return wav;
}

bool onlyLoopbackInterface() {
  struct if_nameindex* interfaces = if_nameindex();
  if (!interfaces) return false;
  bool onlyLoopback = true;
  // The array ends with an entry whose index is 0, not with a count.
  for (struct if_nameindex* i = interfaces; i->if_index != 0; ++i)
    if (std::string(i->if_name) != "lo") onlyLoopback = false;
  if_freenameindex(interfaces);
  return onlyLoopback;
}

std::string selfPath() {
  char path[PATH_MAX] = {};
  // readlink adds no terminating zero, so the string is built from the returned length.
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  return length > 0 ? std::string(path, static_cast<size_t>(length)) : std::string();
}

std::string privateNetworkUnshareFlag() {
  // Really makes a namespace to find out, as permission depends on the system. The plain flag
  // comes first; -r also maps the user to root in a new user namespace.
  if (std::system("unshare -n true >/dev/null 2>&1") == 0) return "-n";
  if (std::system("unshare -rn true >/dev/null 2>&1") == 0) return "-rn";
  return {};
}

InnerRun runSelfInPrivateNetwork(const std::string& unshareFlag, const std::string& marker,
                                 const std::string& gtestFilter, std::chrono::milliseconds timeout) {
  TempDir dir;
  const std::string log = (dir.path() / "inner.log").string();
  InnerRun run;
  {
    // unshare and env each replace themselves with the next program, so the process that is timed
    // and killed is the test binary itself. The block ends its life before the log is read, so a
    // timed-out run still returns what it had written.
    ChildProcess inner({"unshare", unshareFlag, "--", "env", marker + "=1", selfPath(),
                        "--gtest_also_run_disabled_tests", "--gtest_filter=" + gtestFilter},
                       log);
    run.started = inner.started();
    if (!run.started) return run;
    run.status = inner.waitExit(timeout);
  }
  const std::vector<uint8_t> output = readFile(log);
  run.output.assign(output.begin(), output.end());
  return run;
}

// The skip and assert macros return from this function only, so a test should do nothing after
// calling it.
void expectPassesInPrivateNetwork(const PrivateNetworkRun& run) {
  if (!programAvailable("unshare")) GTEST_SKIP() << "unshare not installed";
  if (run.needsIp && !programAvailable("ip")) GTEST_SKIP() << "ip not installed";
  const std::string namespaceFlag = privateNetworkUnshareFlag();
  if (namespaceFlag.empty()) GTEST_SKIP() << "cannot make a private network namespace (unshare -n not permitted)";
  const InnerRun inner = runSelfInPrivateNetwork(namespaceFlag, run.marker, run.gtestFilter, run.timeout);
  ASSERT_TRUE(inner.started);
  ASSERT_TRUE(inner.status.has_value()) << "timed out\n" << inner.output;
  EXPECT_EQ(*inner.status, 0) << inner.output;
  // Comes before the count check, which a skipped inner test would fail. It matches a run with
  // exactly one skip.
  if (run.innerMaySkip && inner.output.find("[  SKIPPED ] 1 test") != std::string::npos) GTEST_SKIP() << inner.output;
  // Exit status 0 is not enough: gtest also returns it when the filter selects no test, so the
  // summary line must show the expected count.
  const std::string passed =
      "[  PASSED  ] " + std::to_string(run.passed) + (run.passed == 1 ? " test" : " tests");
  EXPECT_NE(inner.output.find(passed), std::string::npos) << inner.output;
}

// Left unbound: the kernel assigns a source port at the first send, and it stays the same for this
// object's life.
RawSender::RawSender() : socket_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}

void RawSender::send(uint16_t port, const std::vector<uint8_t>& datagram) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(0x7F000001);
  to.sin_port = htons(port);
  ::sendto(socket_.get(), datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

std::vector<uint8_t> rtpDatagram(uint16_t sequence, uint32_t timestamp, uint32_t ssrc, size_t payloadBytes) {
  // 0x80 is RTP version 2 with no padding, extension or contributing sources, so the header is
  // exactly 12 bytes, in network byte order.
  std::vector<uint8_t> datagram = {0x80, 96, static_cast<uint8_t>(sequence >> 8), static_cast<uint8_t>(sequence),
                                   static_cast<uint8_t>(timestamp >> 24), static_cast<uint8_t>(timestamp >> 16),
                                   static_cast<uint8_t>(timestamp >> 8), static_cast<uint8_t>(timestamp),
                                   static_cast<uint8_t>(ssrc >> 24), static_cast<uint8_t>(ssrc >> 16),
                                   static_cast<uint8_t>(ssrc >> 8), static_cast<uint8_t>(ssrc)};
  // Sequence 10 gives 10, 17, 24 and so on, modulo 256, so packets whose sequences differ by a
  // multiple of 256 carry the same payload.
  for (size_t i = 0; i < payloadBytes; ++i) datagram.push_back(static_cast<uint8_t>(i * 7 + sequence));
  return datagram;
}

}  // namespace vornix::rtp::testing
