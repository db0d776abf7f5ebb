#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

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
  std::vector<std::string> argumentTexts = arguments;
  std::vector<char*> argv;
  for (std::string& argument : argumentTexts) argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::vector<std::string> environmentTexts = changedEnvironment(changes);
  std::vector<char*> envp;
  for (std::string& entry : environmentTexts) envp.push_back(entry.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, stdoutPipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, stderrPipe[1], STDERR_FILENO);
  const int result = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(stdoutPipe[1]);
  close(stderrPipe[1]);
  if (result != 0) {
    close(stdoutPipe[0]);
    close(stderrPipe[0]);
    throw std::runtime_error("cannot start " + program + ": " + std::strerror(result));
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
