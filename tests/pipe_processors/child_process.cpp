#include "child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace pipe_test {

namespace {

struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    read = fds[0];
    write = fds[1];
  }
};

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

std::vector<std::string> buildEnvironment(const ChildOptions& options) {
  std::map<std::string, std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text(*entry);
    const auto equals = text.find('=');
    if (equals == std::string::npos) continue;
    variables[text.substr(0, equals)] = text.substr(equals + 1);
  }
  for (const auto& [name, value] : options.environment) {
    if (value) {
      variables[name] = *value;
    } else {
      variables.erase(name);
    }
  }
  std::vector<std::string> result;
  for (const auto& [name, value] : variables) result.push_back(name + "=" + value);
  return result;
}

}  // namespace

ChildProcess::ChildProcess(const ChildOptions& options) {
  // Writes into a pipe whose reader is gone must fail, not kill the test.
  ::signal(SIGPIPE, SIG_IGN);
  Pipe in;
  Pipe out;
  Pipe err;
  std::vector<std::string> environmentTexts = buildEnvironment(options);
  std::vector<char*> envp;
  for (auto& text : environmentTexts) envp.push_back(text.data());
  envp.push_back(nullptr);
  std::vector<std::string> arguments = options.arguments;
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  if (options.stdoutClosed) closeFd(out.read);
  const std::string workingDirectory = options.workingDirectory.string();

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // Only async-signal-safe calls from here to exec.
    ::dup2(in.read, STDIN_FILENO);
    ::dup2(out.write, STDOUT_FILENO);
    ::dup2(err.write, STDERR_FILENO);
    ::signal(SIGPIPE, options.ignoreSigpipe ? SIG_IGN : SIG_DFL);
    if (!workingDirectory.empty() && ::chdir(workingDirectory.c_str()) != 0) ::_exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  closeFd(in.read);
  closeFd(out.write);
  closeFd(err.write);
  stdinFd_ = in.write;
  stdoutFd_ = out.read;
  stderrFd_ = err.read;
  if (stdoutFd_ >= 0) outReader_ = std::thread([this] { readAll(stdoutFd_, out_); });
  errReader_ = std::thread([this] { readAll(stderrFd_, err_); });
}

ChildProcess::~ChildProcess() {
  if (!result_) wait(std::chrono::milliseconds(0));
}

void ChildProcess::readAll(int fd, std::string& into) {
  char buffer[65536];
  for (;;) {
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    std::lock_guard lock(mutex_);
    into.append(buffer, static_cast<std::size_t>(count));
    changed_.notify_all();
  }
}

void ChildProcess::feed(std::string input, bool keepOpen) {
  fed_ = true;
  writer_ = std::thread([this, input = std::move(input), keepOpen] {
    std::size_t written = 0;
    while (written < input.size()) {
      const ssize_t count = ::write(stdinFd_, input.data() + written, input.size() - written);
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0) break;  // the child stopped reading
      written += static_cast<std::size_t>(count);
    }
    if (keepOpen) {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [this] { return closeRequested_; });
    }
    closeFd(stdinFd_);
  });
}

void ChildProcess::closeInput() {
  std::lock_guard lock(mutex_);
  closeRequested_ = true;
  changed_.notify_all();
}

bool ChildProcess::waitForStderr(std::string_view text, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return err_.find(text) != std::string::npos; });
}

ChildResult ChildProcess::wait(std::chrono::milliseconds timeout) {
  if (result_) return *result_;
  if (!fed_) closeFd(stdinFd_);
  ChildResult result;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      result.timedOut = true;
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  closeInput();
  if (writer_.joinable()) writer_.join();
  closeFd(stdinFd_);
  if (outReader_.joinable()) outReader_.join();
  if (errReader_.joinable()) errReader_.join();
  closeFd(stdoutFd_);
  closeFd(stderrFd_);
  result.exited = WIFEXITED(status);
  result.exitStatus = result.exited ? WEXITSTATUS(status) : -1;
  result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  result.out = std::move(out_);
  result.err = std::move(err_);
  result_ = result;
  return result;
}

ChildResult runChild(const ChildOptions& options, std::string input, std::chrono::milliseconds timeout) {
  ChildProcess child(options);
  child.feed(std::move(input));
  return child.wait(timeout);
}

std::string readFile(const std::filesystem::path& file) {
  std::ifstream stream(file, std::ios::binary);
  std::ostringstream content;
  content << stream.rdbuf();
  return content.str();
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "pipe-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code error;
  std::filesystem::remove_all(path_, error);
}

}  // namespace pipe_test
