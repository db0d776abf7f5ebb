#pragma once

// Helpers of the RTP tests: child processes bounded in time, free loopback
// ports, temporary folders and raw audio files.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "socket_fd.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace vornix::rtp::testing {

// A child process (argv[0] looked up in PATH, the test's environment, stdin
// from /dev/null) that is killed (SIGKILL) and reaped when this object goes,
// whatever happened to the test.
class ChildProcess {
 public:
  // Standard output and error go to logPath (or /dev/null when empty).
  ChildProcess(const std::vector<std::string>& argv, const std::string& logPath = {});

  bool started() const { return child_.started(); }
  void signal(int signalNumber) { child_.sendSignal(signalNumber); }
  // The exit status (or 128 + signal) when the child ended in time.
  std::optional<int> waitExit(std::chrono::milliseconds timeout);

 private:
  testsupport::ChildProcess child_;
};

// A plain UDP socket on loopback for datagrams the session layer would never
// build itself.
class RawSender {
 public:
  RawSender();
  void send(uint16_t port, const std::vector<uint8_t>& datagram);

 private:
  SocketFd socket_;
};

// An RTP datagram with payload type 96 and a payload that differs per packet.
std::vector<uint8_t> rtpDatagram(uint16_t sequence, uint32_t timestamp, uint32_t ssrc, size_t payloadBytes);

// Sends every datagram to 127.0.0.1:`port` from socket `fd` with one
// sendmmsg; how many went (0 when none).
std::size_t sendBatch(int fd, uint16_t port, const std::vector<std::vector<uint8_t>>& datagrams);

// An even port whose next port is free as well, both on 127.0.0.1.
uint16_t pickFreePortPair();
// Waits until some socket is bound to this UDP port (read from /proc/net/udp).
bool waitForUdpPortBound(uint16_t port, std::chrono::milliseconds timeout);
bool programAvailable(const std::string& name);
// Datagrams the system dropped at this UDP port for want of buffer room.
uint64_t udpDrops(uint16_t port);

using TempDir = vornix::testsupport::TempDir;

std::vector<uint8_t> readFile(const std::filesystem::path& path);
void writeFile(const std::filesystem::path& path, const std::vector<uint8_t>& bytes);
// Interleaved stereo samples, a different ramp per channel, so that lost,
// repeated or swapped samples show up in a comparison.
std::vector<uint8_t> makeS24BeStereo(size_t frames);
std::vector<uint8_t> makeS16BeStereo(size_t frames);
// A canonical little-endian PCM WAV file holding the given big-endian samples.
std::vector<uint8_t> wavFromBigEndian(const std::vector<uint8_t>& bigEndian, int bytesPerSample);

// Multicast tests run only inside a private network namespace the test makes:
// the outer test re-executes its own binary there under unshare.

// True when loopback is this network namespace's only interface.
bool onlyLoopbackInterface();
// This test binary's own path ("" when it cannot be read).
std::string selfPath();
// The unshare flag that makes a private network namespace here: "-n", or
// "-rn" (a user namespace gives the rights for a network one); "" when
// neither is permitted.
std::string privateNetworkUnshareFlag();

struct InnerRun {
  bool started = false;
  std::optional<int> status;  // empty when the run timed out
  std::string output;         // standard output and error together
};
// Runs this binary again under `unshare <unshareFlag>` with `marker`=1 set,
// running the disabled tests that `gtestFilter` selects; bounded by timeout.
InnerRun runSelfInPrivateNetwork(const std::string& unshareFlag, const std::string& marker,
                                 const std::string& gtestFilter, std::chrono::milliseconds timeout);

// The body of a test that runs the disabled tests `gtestFilter` selects in a
// private network namespace (runSelfInPrivateNetwork) and expects `passed` of
// them to pass. Skipped where no such namespace can be made.
struct PrivateNetworkRun {
  std::string marker;
  std::string gtestFilter;
  int passed = 1;
  std::chrono::milliseconds timeout{20000};
  bool needsIp = true;        // the inner tests set up routes with `ip`
  bool innerMaySkip = false;  // an inner skip skips this test too
};
void expectPassesInPrivateNetwork(const PrivateNetworkRun& run);

}  // namespace vornix::rtp::testing
