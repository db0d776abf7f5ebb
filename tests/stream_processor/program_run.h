#pragma once

// Runs a program as a child process with a chosen environment, feeds its
// standard input and collects standard output and error; every wait is bounded
// and a child that overstays is killed.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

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
  ProgramResult result;
  int inPipe[2], outPipe[2], errPipe[2];
  if (::pipe2(inPipe, O_CLOEXEC) != 0 || ::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) {
    return result;
  }
  std::vector<std::string> environment = run.environment;
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) environment.push_back(std::string(name) + "=" + value);
  }
  std::vector<char*> argv, envp;
  for (const auto& a : run.arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(inPipe[0], 0);
    ::dup2(outPipe[1], 1);
    ::dup2(errPipe[1], 2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(inPipe[0]);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  ::signal(SIGPIPE, SIG_IGN);
  ::fcntl(inPipe[1], F_SETFL, O_NONBLOCK);

  int inFd = inPipe[1];
  std::size_t written = 0;
  if (run.input.empty() && run.closeInput) {
    ::close(inFd);
    inFd = -1;
  }
  bool outOpen = true, errOpen = true;
  bool callbackDone = !run.whileRunning;
  const auto deadline = std::chrono::steady_clock::now() + run.limit;
  int status = 0;
  bool reaped = false;
  char buffer[65536];
  while (std::chrono::steady_clock::now() < deadline) {
    std::vector<pollfd> fds;
    if (outOpen) fds.push_back({outPipe[0], POLLIN, 0});
    if (errOpen) fds.push_back({errPipe[0], POLLIN, 0});
    if (inFd >= 0 && written < run.input.size()) fds.push_back({inFd, POLLOUT, 0});
    if (fds.empty()) break;
    ::poll(fds.data(), fds.size(), 20);
    for (const pollfd& p : fds) {
      if (p.revents == 0) continue;
      if (p.fd == inFd) {
        const ssize_t n = ::write(inFd, run.input.data() + written, run.input.size() - written);
        if (n > 0) written += static_cast<std::size_t>(n);
        if (n < 0 && errno != EAGAIN) written = run.input.size();
        if (written == run.input.size() && run.closeInput) {
          ::close(inFd);
          inFd = -1;
        }
        continue;
      }
      const ssize_t n = ::read(p.fd, buffer, sizeof buffer);
      if (n <= 0) {
        (p.fd == outPipe[0] ? outOpen : errOpen) = false;
      } else {
        (p.fd == outPipe[0] ? result.out : result.err).append(buffer, static_cast<std::size_t>(n));
      }
    }
    if (!callbackDone) {
      callbackDone = run.whileRunning(pid, result.out, result.err);
      if (callbackDone && inFd >= 0) {
        ::close(inFd);
        inFd = -1;
      }
    }
    if (!outOpen && !errOpen) break;
  }
  if (inFd >= 0) ::close(inFd);
  while (std::chrono::steady_clock::now() < deadline) {
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      reaped = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::close(outPipe[0]);
  ::close(errPipe[0]);
  if (!reaped) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return result;
  }
  result.finished = true;
  result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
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
