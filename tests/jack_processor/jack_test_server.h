// A private jackd with the dummy driver, started and stopped by a test. Every
// server gets a name of its own, so parallel test runs never share one.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "support/child_process.h"

namespace vornix::test {

struct JackServerOptions {
  unsigned sampleRate = 48000;
  unsigned periodFrames = 64;
  int capturePorts = 2;   // physical capture ports of the dummy driver
  int playbackPorts = 2;  // physical playback ports of the dummy driver
  int portMax = 0;        // the server's limit of ports; 0: jackd's default
};

class JackTestServer {
 public:
  // Starts jackd and waits (bounded) until a client can connect; throws
  // std::runtime_error when it does not come up.
  explicit JackTestServer(const JackServerOptions& options);
  // Stops the server and removes its log (kept when VORNIX_TEST_KEEP_JACKD_LOG
  // is set, to look into a failure).
  ~JackTestServer();
  JackTestServer(const JackTestServer&) = delete;
  JackTestServer& operator=(const JackTestServer&) = delete;

  const std::string& name() const { return name_; }

  // Sends the signal and returns at once (stop() reaps the server).
  void sendSignal(int signalNumber) { jackd_->sendSignal(signalNumber); }

  // Ends the server with SIGTERM (SIGKILL after the timeout) and reaps it.
  // True when it had to be killed. Safe to call twice.
  bool stop(std::chrono::milliseconds timeout = std::chrono::seconds(5));

 private:
  bool startProcess(const JackServerOptions& options, bool realtime);
  bool waitUntilReachable(std::chrono::milliseconds timeout);
  void removeLeftovers() const;
  bool logContains(const std::string& text) const;

  std::string name_;
  std::filesystem::path logPath_;
  std::unique_ptr<testsupport::ChildProcess> jackd_;
};

// A name no other server of this machine uses: the test's pid and a counter.
std::string uniqueJackName(const char* prefix);

}  // namespace vornix::test
