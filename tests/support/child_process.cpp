/*
 * Runs a program, or a function in a forked copy of the test, as a child process and collects what
 * it writes. Pipes, files and argument lists are prepared before fork; afterwards a reader thread
 * gathers captured output while a writer thread may supply standard input. The threads and the
 * caller share the text and the open flags under one mutex and wake each other through one
 * condition variable. Waiting reaps the child and stores its status, after which no signal is sent
 * to that pid. Finishing closes the input, waits or kills, and keeps the result for later calls.
 */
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
#include <fstream>
#include <sstream>

extern char** environ;

namespace vornix::testsupport {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kOutputDrainLimit = std::chrono::seconds(5);
constexpr int kThreadPollMs = 100;  // how soon the pipe threads notice a stop

// A descriptor closed when it goes out of scope unless released.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    // Without this check a self-move would close the descriptor and leave the object empty.
    if (this != &other) {
      reset();
      fd_ = other.release();
    }
    return *this;
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct PipeEnds {
  Fd read;
  Fd write;
};

// Both ends are close-on-exec from the moment they exist, so a program started meanwhile by
// another thread does not keep them. dup2 makes copies without that flag for the child's standard
// streams.
bool makePipe(PipeEnds& ends, std::string& error) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    error = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  ends.read = Fd(fds[0]);
  ends.write = Fd(fds[1]);
  return true;
}

bool openFile(const std::filesystem::path& path, int flags, Fd& into, std::string& error) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
  if (fd < 0) {
    error = "open " + path.string() + ": " + std::strerror(errno);
    return false;
  }
  into = Fd(fd);
  return true;
}

// A file that cannot be opened gives an empty text, which lets waitForText poll for a file that
// does not exist yet.
std::string readWholeFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// execve does not search PATH, so the search happens here, before fork. A name with a slash is
// taken as it is; a name found nowhere is returned unchanged, so that execve fails and its errno
// reaches the caller.
std::string resolveProgram(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* searchPath = std::getenv("PATH");
  const std::string directories = searchPath != nullptr ? searchPath : "/usr/bin:/bin";
  for (std::size_t start = 0; start <= directories.size();) {
    // For the last entry find() gives npos, which min() turns into the length. With
    // "/usr/bin:/bin" the entries span 0 to 8 and 9 to 13, and start = 14 then ends the loop.
    const std::size_t end = std::min(directories.find(':', start), directories.size());
    const std::string candidate = directories.substr(start, end - start) + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return program;
}

std::vector<std::string> buildEnvironment(const ChildOptions& options) {
  if (options.exactEnvironment) return *options.exactEnvironment;
  std::vector<std::string> result;
  for (char** entry = environ; *entry != nullptr; ++entry) result.emplace_back(*entry);
  for (const auto& [name, value] : options.environment) {
    const std::string prefix = name + "=";
    // The equals sign in the prefix keeps a change to PATH from removing a variable such as
    // PATH_X.
    std::erase_if(result, [&](const std::string& text) { return text.starts_with(prefix); });
    if (value) result.push_back(prefix + *value);
  }
  return result;
}

// The pointers lead into the given texts, so the vector and its strings must stay unchanged until
// execve has run.
std::vector<char*> pointerList(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (auto& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Tells the test why exec (or what comes before it) failed, then ends the
// child. Only async-signal-safe calls: the test has threads.
[[noreturn]] void failInChild(int errorFd, int exitStatus) {
  const int error = errno;
  if (errorFd >= 0) {
    [[maybe_unused]] const ssize_t ignored = ::write(errorFd, &error, sizeof error);
  }
  ::_exit(exitStatus);
}

void setDisposition(int signalNumber, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  ::sigaction(signalNumber, &action, nullptr);
}

}  // namespace

ExitInfo decodeWaitStatus(int waitStatus) {
  ExitInfo info;
  info.exited = WIFEXITED(waitStatus);
  if (info.exited) info.exitStatus = WEXITSTATUS(waitStatus);
  if (WIFSIGNALED(waitStatus)) info.signal = WTERMSIG(waitStatus);
  return info;
}

int exitCodeOrSignal(int waitStatus) {
  if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
  if (WIFSIGNALED(waitStatus)) return 128 + WTERMSIG(waitStatus);
  return -1;
}

std::vector<std::string> sanitizerEnvironment() {
  std::vector<std::string> environment;
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) environment.push_back(std::string(name) + "=" + value);
  }
  return environment;
}

std::vector<std::string> cleanEnvironment() {
  std::vector<std::string> environment;
  if (const char* path = std::getenv("PATH")) environment.push_back(std::string("PATH=") + path);
  for (std::string& entry : sanitizerEnvironment()) environment.push_back(std::move(entry));
  return environment;
}

ChildProcess::ChildProcess(ChildOptions options) : options_(std::move(options)) { start(nullptr); }

ChildProcess::ChildProcess(std::function<int(int reportFd)> body, ChildOptions options)
    : options_(std::move(options)) {
  start(&body);
}

// The order matters: closing the input releases a writer that keeps it open, killing the child
// ends its output, and the threads must be joined before the members they use are destroyed.
ChildProcess::~ChildProcess() {
  closeInput();
  kill();
  stopThreads();
}

void ChildProcess::start(const std::function<int(int)>* body) {
  const bool runsProgram = body == nullptr;
  if (runsProgram && options_.arguments.empty()) {
    if (options_.program.empty()) {
      startError_ = "no program given";
      return;
    }
    options_.arguments.push_back(options_.program);
  }

  // Everything the child needs is made before fork: from fork to exec only
  // async-signal-safe calls are allowed.
  std::string error;
  Fd childInput;
  PipeEnds inputPipe;
  switch (options_.input.kind) {
    case Input::Kind::Null:
      openFile("/dev/null", O_RDONLY, childInput, error);
      break;
    case Input::Kind::File:
      openFile(options_.input.file, O_RDONLY, childInput, error);
      break;
    case Input::Kind::Pipe:
      // A write into a pipe whose reader is gone must fail, not end the test.
      ::signal(SIGPIPE, SIG_IGN);
      if (makePipe(inputPipe, error)) childInput = std::move(inputPipe.read);
      break;
    case Input::Kind::Inherit:
      break;
  }

  PipeEnds capturePipes[kChannels];
  Fd childOutput[2];  // stdout, stderr
  const Output* targets[2] = {&options_.stdoutTarget, &options_.stderrTarget};
  // The channel also indexes childOutput, so kStdout and kStderr have to be 0 and 1.
  for (int channel = kStdout; channel <= kStderr && error.empty(); ++channel) {
    const Output& target = *targets[channel];
    switch (target.kind) {
      case Output::Kind::Capture:
        if (makePipe(capturePipes[channel], error)) childOutput[channel] = std::move(capturePipes[channel].write);
        break;
      case Output::Kind::File:
        openFile(target.file, O_WRONLY | O_CREAT | (target.append ? O_APPEND : O_TRUNC), childOutput[channel],
                 error);
        break;
      case Output::Kind::Discard:
        openFile("/dev/null", O_WRONLY, childOutput[channel], error);
        break;
      case Output::Kind::Inherit:
      case Output::Kind::SameAsStdout:
        break;
    }
  }
  if (!runsProgram && error.empty()) makePipe(capturePipes[kReport], error);
  PipeEnds execError;
  // Close-on-exec makes a successful exec close the child's write end, which the parent sees as
  // end of file.
  if (runsProgram && error.empty()) makePipe(execError, error);
  if (!error.empty()) {
    startError_ = error;
    return;
  }
  if (options_.stdoutReaderClosed) capturePipes[kStdout].read.reset();

  const std::string programName =
      !runsProgram ? std::string() : options_.program.empty() ? options_.arguments[0] : options_.program;
  const std::string programPath = runsProgram ? resolveProgram(programName) : std::string();
  std::vector<std::string> argumentTexts = options_.arguments;
  std::vector<std::string> environmentTexts = buildEnvironment(options_);
  std::vector<char*> argv = pointerList(argumentTexts);
  std::vector<char*> envp = pointerList(environmentTexts);
  const std::string workingDirectory = options_.workingDirectory.string();
  const bool stderrToStdout = options_.stderrTarget.kind == Output::Kind::SameAsStdout;
  const pid_t parent = ::getpid();

  pid_ = ::fork();
  if (pid_ < 0) {
    startError_ = std::string("fork: ") + std::strerror(errno);
    return;
  }
  if (pid_ == 0) {
    const int errorFd = execError.write.get();
    if (options_.terminateWithParent) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      // The parent may have died before prctl took effect, and then no signal would come; a
      // changed parent id reveals that.
      if (::getppid() != parent) ::_exit(127);
    }
    if (childInput.get() >= 0 && ::dup2(childInput.get(), STDIN_FILENO) < 0) failInChild(errorFd, 127);
    for (int channel = kStdout; channel <= kStderr; ++channel) {
      const int target = channel == kStdout ? STDOUT_FILENO : STDERR_FILENO;
      if (childOutput[channel].get() >= 0 && ::dup2(childOutput[channel].get(), target) < 0) {
        failInChild(errorFd, 127);
      }
    }
    // Done after both redirections, so standard error joins the final standard output and not the
    // one inherited from the test.
    if (stderrToStdout && ::dup2(STDOUT_FILENO, STDERR_FILENO) < 0) failInChild(errorFd, 127);
    if (!runsProgram) {
      // There is no exec here to close these descriptors. Keeping a read end would hide from the
      // child that its reader is gone.
      for (PipeEnds& pipe : capturePipes) {
        if (pipe.read.get() >= 0) ::close(pipe.read.get());
      }
      ::_exit((*body)(capturePipes[kReport].write.get()));
    }
    // exec keeps ignored signals ignored and keeps the signal mask, so both are reset; otherwise
    // the test's own SIG_IGN for SIGPIPE would pass on to the program.
    setDisposition(SIGINT, SIG_DFL);
    setDisposition(SIGTERM, SIG_DFL);
    setDisposition(SIGPIPE, options_.ignoreSigpipe ? SIG_IGN : SIG_DFL);
    sigset_t noSignals;
    sigemptyset(&noSignals);
    ::sigprocmask(SIG_SETMASK, &noSignals, nullptr);
    // Comes after the name was resolved, so a relative path with a slash is looked up from the new
    // directory.
    if (!workingDirectory.empty() && ::chdir(workingDirectory.c_str()) != 0) failInChild(errorFd, 126);
    ::execve(programPath.c_str(), argv.data(), envp.data());
    failInChild(errorFd, 127);
  }

  // The child's ends belong to the child alone: the test holding a writing
  // end would keep the pipe open after the child ended.
  childInput.reset();
  for (Fd& output : childOutput) output.reset();
  capturePipes[kReport].write.reset();
  started_ = true;
  if (runsProgram) {
    // Empty at exec; the errno of the failure otherwise.
    execError.write.reset();
    int childErrno = 0;
    ssize_t count = 0;
    do {
      // Blocks until exec or failure, so the constructor returns with the outcome known. This
      // needs the parent's write end closed first, or end of file would not come.
      count = ::read(execError.read.get(), &childErrno, sizeof childErrno);
    } while (count < 0 && errno == EINTR);
    if (count > 0) {
      started_ = false;
      startError_ = "cannot start " + programName + ": " + std::strerror(childErrno);
    }
  }

  stdinFd_ = inputPipe.write.release();
  // Lets the writer thread return to its stop check when the pipe is full, where a blocking write
  // of a large input could hang.
  if (stdinFd_ >= 0) ::fcntl(stdinFd_, F_SETFL, O_NONBLOCK);
  bool anyCapture = false;
  for (int channel = 0; channel < kChannels; ++channel) {
    captureFds_[channel] = capturePipes[channel].read.release();
    captureOpen_[channel] = captureFds_[channel] >= 0;
    anyCapture = anyCapture || captureOpen_[channel];
  }
  if (anyCapture) reader_ = std::thread(&ChildProcess::readCaptured, this);
}

void ChildProcess::readCaptured() {
  char buffer[65536];
  for (;;) {
    pollfd fds[kChannels];
    int channels[kChannels];
    nfds_t count = 0;
    {
      std::lock_guard lock(mutex_);
      for (int channel = 0; channel < kChannels; ++channel) {
        if (!captureOpen_[channel]) continue;
        fds[count] = {captureFds_[channel], POLLIN, 0};
        channels[count++] = channel;
      }
    }
    if (count == 0 || stopping_) break;
    const int ready = ::poll(fds, count, kThreadPollMs);
    if (ready < 0 && errno != EINTR) break;
    for (nfds_t i = 0; ready > 0 && i < count; ++i) {
      // A hang-up alone also counts: read then returns 0 and the channel is marked closed.
      if (fds[i].revents == 0) continue;
      const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      std::lock_guard lock(mutex_);
      if (got <= 0) {
        captureOpen_[channels[i]] = false;
      } else {
        captured_[channels[i]].append(buffer, static_cast<std::size_t>(got));
      }
      changed_.notify_all();
    }
  }
  std::lock_guard lock(mutex_);
  // Whatever ended the loop, no more text will come, so waiters must not go on waiting for an open
  // channel.
  for (bool& open : captureOpen_) open = false;
  changed_.notify_all();
}

// Writes from a thread of its own, so a child that is slow to read does not hold up the caller.
// Only the first call has an effect, and without an input pipe there is none. With keepOpen the
// child sees end of input only after closeInput() or a stop.
void ChildProcess::feed(std::string input, bool keepOpen) {
  if (fed_ || stdinFd_ < 0) return;
  fed_ = true;
  writer_ = std::thread([this, input = std::move(input), keepOpen] {
    std::size_t written = 0;
    while (written < input.size() && !stopping_) {
      pollfd pfd{stdinFd_, POLLOUT, 0};
      const int ready = ::poll(&pfd, 1, kThreadPollMs);
      if (ready < 0 && errno != EINTR) break;
      if (ready <= 0) continue;
      const ssize_t count = ::write(stdinFd_, input.data() + written, input.size() - written);
      if (count < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (count <= 0) break;  // the child stopped reading
      written += static_cast<std::size_t>(count);
    }
    if (keepOpen) {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [this] { return closeRequested_ || stopping_; });
    }
    ::close(std::exchange(stdinFd_, -1));
  });
}

void ChildProcess::closeInput() {
  {
    std::lock_guard lock(mutex_);
    closeRequested_ = true;
    changed_.notify_all();
  }
  // Once feed() has run, the descriptor belongs to the writer thread, which closes it itself.
  if (!fed_ && stdinFd_ >= 0) ::close(std::exchange(stdinFd_, -1));
}

void ChildProcess::sendSignal(int signalNumber) {
  // A stored wait status means that the child was reaped and its pid may belong to another
  // process.
  if (pid_ > 0 && !waitStatus_) ::kill(pid_, signalNumber);
}

// Reads one hexadecimal signal mask from the process's status file in /proc, where signal n is bit
// n - 1: SIGTERM, 15, is bit 14 or 0x4000. If the file cannot be read, the answer is false.
bool signalInStatusMask(pid_t pid, std::string_view field, int signalNumber) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  const std::string label = std::string(field) + ":";
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(label, 0) == 0) {
      return ((std::stoull(line.substr(label.size()), nullptr, 16) >> (signalNumber - 1)) & 1) != 0;
    }
  }
  return false;
}

// Waits until the signal is no longer pending for the process as a whole. That means it was taken,
// not that a handler has finished.
bool ChildProcess::sendSignalAndWaitTaken(int signalNumber, std::chrono::milliseconds timeout) {
  sendSignal(signalNumber);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (signalInStatusMask(pid_, "ShdPnd", signalNumber)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

void ChildProcess::kill() {
  if (pid_ <= 0 || waitStatus_) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  pid_t done = 0;
  do {
    done = ::waitpid(pid_, &status, 0);
  } while (done < 0 && errno == EINTR);
  waitStatus_ = status;
}

bool ChildProcess::running() { return pid_ > 0 && !waitForExit(std::chrono::milliseconds(0)); }

// Returns the raw wait status, or nothing on timeout or if no child was forked. It looks at least
// once, so running() can pass 0, and that query also reaps an ended child.
std::optional<int> ChildProcess::waitForExit(std::chrono::milliseconds timeout) {
  if (pid_ <= 0 || waitStatus_) return waitStatus_;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      waitStatus_ = status;
      drainOutput();
      return waitStatus_;
    }
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void ChildProcess::drainOutput() {
  // The output is complete once the child is gone and the pipes drained; a
  // grandchild holding a pipe open only delays this up to the limit.
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, kOutputDrainLimit, [this] {
    return std::none_of(std::begin(captureOpen_), std::end(captureOpen_), [](bool open) { return open; });
  });
}

RunResult ChildProcess::finish(std::chrono::milliseconds timeout) {
  if (result_) return *result_;
  RunResult result;
  // Input that was never fed is closed now, or a child reading it would go on waiting. Fed input
  // with keepOpen stays open until the wait is over.
  if (!fed_) closeInput();
  if (pid_ > 0 && !waitForExit(timeout)) {
    result.timedOut = true;
    kill();
    drainOutput();
  }
  closeInput();
  if (waitStatus_) {
    const ExitInfo info = decodeWaitStatus(*waitStatus_);
    result.exited = info.exited;
    result.exitStatus = info.exitStatus;
    result.signal = info.signal;
  }
  result.out = stdoutText();
  result.err = stderrText();
  result.report = reportText();
  result_ = result;
  return result;
}

// File output is read again in full every 20 ms; captured output is awaited through changed_. A
// closed channel ends the wait early, and the last search decides, so text that arrived just
// before closing still counts.
bool ChildProcess::waitForText(Channel channel, std::string_view text, std::chrono::milliseconds timeout) {
  const Output& target = channel == kStdout ? options_.stdoutTarget : options_.stderrTarget;
  if (target.kind == Output::Kind::File) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      if (readWholeFile(target.file).find(text) != std::string::npos) return true;
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, timeout, [&] {
    return captured_[channel].find(text) != std::string::npos || !captureOpen_[channel];
  });
  return captured_[channel].find(text) != std::string::npos;
}

bool ChildProcess::waitForStdout(std::string_view text, std::chrono::milliseconds timeout) {
  return waitForText(kStdout, text, timeout);
}

bool ChildProcess::waitForStderr(std::string_view text, std::chrono::milliseconds timeout) {
  return waitForText(kStderr, text, timeout);
}

std::string ChildProcess::textOf(Channel channel) {
  // The report channel has no Output target, so it must be sorted out before the targets are
  // looked at. When standard error is sent to standard output, its own text stays empty.
  if (channel != kReport) {
    const Output& target = channel == kStdout ? options_.stdoutTarget : options_.stderrTarget;
    if (target.kind == Output::Kind::File) return readWholeFile(target.file);
  }
  std::lock_guard lock(mutex_);
  return captured_[channel];
}

std::string ChildProcess::stdoutText() { return textOf(kStdout); }
std::string ChildProcess::stderrText() { return textOf(kStderr); }
std::string ChildProcess::reportText() { return textOf(kReport); }

void ChildProcess::stopThreads() {
  {
    std::lock_guard lock(mutex_);
    // Set under the lock so that a writer waiting with keepOpen cannot miss the notification
    // between its check and its wait.
    stopping_ = true;
    changed_.notify_all();
  }
  if (writer_.joinable()) writer_.join();
  if (reader_.joinable()) reader_.join();
  if (stdinFd_ >= 0) ::close(std::exchange(stdinFd_, -1));
  for (int& fd : captureFds_) {
    if (fd >= 0) ::close(std::exchange(fd, -1));
  }
}

}  // namespace vornix::testsupport
