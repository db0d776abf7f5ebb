#pragma once

// Runs a program as a child process with a chosen environment, feeds its
// standard input and collects standard output and error (the shared test
// helper does the work); every wait is bounded and a child that overstays is
// killed.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"

namespace vornix::test {

struct ProgramResult {
  bool finished = false;  // false: killed at the time limit
  int exitStatus = -1;    // -1 when ended by a signal
  std::string out;
  std::string err;
};

struct ProgramRun {
  std::vector<std::string> arguments;    // argv[0] first
  std::vector<std::string> environment;  // "NAME=value"; sanitizer options are passed on
  std::string input;                     // written to standard input, then closed
  bool closeInput = true;                // false: keep standard input open
  std::chrono::milliseconds limit = std::chrono::seconds(20);
  // Called while the child runs, about every 20 ms, with its pid and what it
  // wrote so far; returning true stops calling it and closes standard input.
  std::function<bool(pid_t, const std::string& out, const std::string& err)> whileRunning;
};

inline ProgramResult runProgram(const ProgramRun& run) {
  testsupport::ChildOptions options;
  options.arguments = run.arguments;
  std::vector<std::string> environment = run.environment;
  for (std::string& entry : testsupport::sanitizerEnvironment()) environment.push_back(std::move(entry));
  options.exactEnvironment = std::move(environment);
  options.input = testsupport::Input::pipe();
  testsupport::ChildProcess child(std::move(options));
  ProgramResult result;
  if (child.pid() < 0) return result;
  child.feed(run.input, !run.closeInput);

  const auto deadline = std::chrono::steady_clock::now() + run.limit;
  bool callbackDone = !run.whileRunning;
  while (!callbackDone && std::chrono::steady_clock::now() < deadline && child.running()) {
    callbackDone = run.whileRunning(child.pid(), child.stdoutText(), child.stderrText());
    if (callbackDone) child.closeInput();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  const testsupport::RunResult end = child.finish(std::max(left, std::chrono::milliseconds(0)));
  result.out = end.out;
  result.err = end.err;
  if (end.timedOut) return result;
  result.finished = true;
  result.exitStatus = end.exited ? end.exitStatus : -1;
  return result;
}

// The lines of a log text without their date and time ("INFO  message").
inline std::vector<std::string> logLines(const std::string& text) {
  constexpr std::size_t kTimeLength = 24;  // "YYYY-MM-DD hh:mm:ss.mmm "
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (line.size() > kTimeLength && line[4] == '-' && line[10] == ' ') line = line.substr(kTimeLength);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

inline bool hasLine(const std::string& text, const std::string& line) {
  for (const std::string& candidate : logLines(text)) {
    if (candidate == line) return true;
  }
  return false;
}

// A port that was free a moment ago on 127.0.0.1 (bound to port 0, then
// released). With `evenPair` (UDP only) an even port whose successor is free
// too, as an RTP/RTCP pair needs.
inline int freePort(int type = SOCK_STREAM, bool evenPair = false) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    const int fd = ::socket(AF_INET, type, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    const int port = ntohs(address.sin_port);
    ::close(fd);
    if (!evenPair) return port;
    if (port % 2 != 0 || port >= 65534) continue;
    const int next = ::socket(AF_INET, type, 0);
    address.sin_port = htons(static_cast<std::uint16_t>(port + 1));
    const bool nextFree = ::bind(next, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(next);
    if (nextFree) return port;
  }
  return 0;
}

}  // namespace vornix::test
