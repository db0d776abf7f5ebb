#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace vornix::test {

namespace {

using Clock = std::chrono::steady_clock;

int decodeWaitStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

std::vector<std::string> changedEnvironment(const EnvironmentChanges& changes) {
  std::vector<std::string> result;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const std::string name = text.substr(0, text.find('='));
    if (changes.count(name) == 0) result.push_back(text);
  }
  for (const auto& [name, value] : changes) {
    if (value) result.push_back(name + "=" + *value);
  }
  return result;
}

pid_t spawnTestChild(const std::string& program, const std::vector<std::string>& arguments,
                     const std::vector<std::string>& environment, int stdoutFd, int stderrFd) {
  // Everything the child needs is made before fork: between fork and exec
  // only async-signal-safe calls are allowed, the test having threads.
  std::string path = program;
  if (program.find('/') == std::string::npos) {
    const char* searchPath = std::getenv("PATH");
    std::string directories = searchPath != nullptr ? searchPath : "/usr/bin:/bin";
    for (std::size_t start = 0; start <= directories.size();) {
      const std::size_t end = std::min(directories.find(':', start), directories.size());
      const std::string candidate = directories.substr(start, end - start) + "/" + program;
      if (access(candidate.c_str(), X_OK) == 0) {
        path = candidate;
        break;
      }
      start = end + 1;
    }
  }
  std::vector<std::string> argumentTexts = arguments;
  std::vector<char*> argv;
  for (std::string& argument : argumentTexts) argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::vector<std::string> environmentTexts = environment;
  std::vector<char*> envp;
  for (std::string& entry : environmentTexts) envp.push_back(entry.data());
  envp.push_back(nullptr);
  const pid_t parent = getpid();

  const pid_t pid = fork();
  if (pid != 0) return pid;
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != parent) _exit(127);
  const int nullFd = open("/dev/null", O_RDONLY);
  if (nullFd < 0 || dup2(nullFd, STDIN_FILENO) < 0 || dup2(stdoutFd, STDOUT_FILENO) < 0 ||
      dup2(stderrFd, STDERR_FILENO) < 0) {
    _exit(127);
  }
  execve(path.c_str(), argv.data(), envp.data());
  _exit(127);
}

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                           const EnvironmentChanges& changes) {
  int stdoutPipe[2];
  int stderrPipe[2];
  if (pipe2(stdoutPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (pipe2(stderrPipe, O_CLOEXEC) != 0) {
    close(stdoutPipe[0]);
    close(stdoutPipe[1]);
    throw std::runtime_error("pipe failed");
  }
  pid_ = spawnTestChild(program, arguments, changedEnvironment(changes), stdoutPipe[1], stderrPipe[1]);
  const int spawnError = errno;
  close(stdoutPipe[1]);
  close(stderrPipe[1]);
  if (pid_ < 0) {
    close(stdoutPipe[0]);
    close(stderrPipe[0]);
    throw std::runtime_error("cannot start " + program + ": " + std::strerror(spawnError));
  }
  reader_ = std::thread(&ChildProcess::readOutput, this, stdoutPipe[0], stderrPipe[0]);
}

ChildProcess::~ChildProcess() {
  if (!waitForExit(std::chrono::milliseconds(0))) {
    kill(pid_, SIGKILL);
    waitForExit(std::chrono::seconds(10));
  }
  if (reader_.joinable()) reader_.join();
}

void ChildProcess::readOutput(int stdoutFd, int stderrFd) {
  pollfd fds[2] = {{stdoutFd, POLLIN, 0}, {stderrFd, POLLIN, 0}};
  int open = 2;
  while (open > 0) {
    if (poll(fds, 2, 1000) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t count = read(fds[i].fd, buffer, sizeof buffer);
      if (count <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
        continue;
      }
      std::lock_guard lock(mutex_);
      (i == 0 ? stdout_ : stderr_).append(buffer, static_cast<std::size_t>(count));
      changed_.notify_all();
    }
  }
  std::lock_guard lock(mutex_);
  outputClosed_ = true;
  changed_.notify_all();
}

bool ChildProcess::waitForStderr(const std::string& text, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    return stderr_.find(text) != std::string::npos || outputClosed_;
  }) && stderr_.find(text) != std::string::npos;
}

void ChildProcess::sendSignal(int signalNumber) {
  if (!exitStatus_) kill(pid_, signalNumber);
}

std::optional<int> ChildProcess::waitForExit(std::chrono::milliseconds timeout) {
  if (exitStatus_) return exitStatus_;
  const auto deadline = Clock::now() + timeout;
  while (true) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      exitStatus_ = decodeWaitStatus(status);
      // The output is complete once the child is gone and the pipes drained.
      std::unique_lock lock(mutex_);
      changed_.wait_for(lock, std::chrono::seconds(5), [&] { return outputClosed_; });
      return exitStatus_;
    }
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string ChildProcess::stdoutText() {
  std::lock_guard lock(mutex_);
  return stdout_;
}

std::string ChildProcess::stderrText() {
  std::lock_guard lock(mutex_);
  return stderr_;
}

}  // namespace vornix::test
