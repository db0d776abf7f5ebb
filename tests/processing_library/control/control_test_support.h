// Shared helpers of the control-side tests: owning wrappers for the library's
// handles, scoped environment knobs, temporary folders and a line client for
// the TCP JSON port.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/free_port.h"
#include "support/temp_dir.h"
#include "vornix.h"

namespace control_test {

// Wraps the C interface of vornix.h for tests: unique_ptr deleters release the handles, and scope
// classes undo what they start. A test can build an instance with makeInstance, then send JSON
// through ask and an in-process client, or start a RunningLoop and talk to its port with
// LineClient. RunningLoop keeps a raw instance pointer and must be destroyed before the
// InstancePtr, so declare it afterwards. ScopedEnv and LogCollector change process-wide state, so
// overlapping ScopedEnv scopes for one variable have to nest.
struct ParametersDeleter {
  void operator()(vornix_parameters* p) const { vornix_FreeParameters(p); }
};
using ParametersPtr = std::unique_ptr<vornix_parameters, ParametersDeleter>;

// unique_ptr skips the deleter for a null pointer, so a null result from vornix_InitProcess3 needs
// no special case.
struct InstanceDeleter {
  void operator()(vornix_process* p) const { vornix_ExitProcess(p); }
};
using InstancePtr = std::unique_ptr<vornix_process, InstanceDeleter>;

struct ClientDeleter {
  void operator()(vornix_json_client* p) const { vornix_DeleteClient(p); }
};
using ClientPtr = std::unique_ptr<vornix_json_client, ClientDeleter>;

// Pairs in a vector rather than a map: they are applied in the given order, and a key may appear
// twice.
inline ParametersPtr makeParameters(
    const std::vector<std::pair<std::string, std::string>>& values = {}) {
  ParametersPtr parameters(vornix_NewParameters());
  for (const auto& [key, value] : values) {
    vornix_SetParameter(parameters.get(), key.c_str(), value.c_str());
  }
  return parameters;
}

inline InstancePtr makeInstance(const std::string& statePath,
                                const std::vector<std::pair<std::string, std::string>>& values = {},
                                unsigned chunkFrames = 64) {
  // Freed when this function returns, so the parameters outlive the init call but not the
  // instance.
  const auto parameters = makeParameters(values);
  return InstancePtr(vornix_InitProcess3(statePath.c_str(), parameters.get(), chunkFrames));
}

// One request through an in-process client; "<null>" when there is no answer.
inline std::string ask(vornix_json_client* client, const std::string& request) {
  int aux = 0;
  char* answer = vornix_ProcessJson(client, request.c_str(), &aux);
  if (answer == nullptr) return "<null>";
  // Copied before the library's buffer is given back; afterwards answer must not be read.
  std::string text(answer);
  vornix_FreeJsonAnswer(answer);
  return text;
}

// Sets (or with nullopt unsets) an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    // The old value is copied before the change, because setenv may invalidate the pointer getenv
    // returned.
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) ::setenv(name_.c_str(), value->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }
  ~ScopedEnv() {
    // An empty old_ means the variable wasn't set, which differs from set to an empty string, so
    // it is unset again.
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

using TempDir = vornix::testsupport::TempDir;

// A file that can't be opened gives an empty string, the same as an empty file.
inline std::string readFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream content;
  content << file.rdbuf();
  return content.str();
}

// Replaces existing content. The temporary stream closes at the end of the statement, so the text
// can be read back at once.
inline void writeFile(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Every file below a folder, as paths relative to it.
inline std::vector<std::string> filesBelow(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  // Iteration order is unspecified, so sort the result before comparing it with a fixed list.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    names.push_back(std::filesystem::relative(entry.path(), folder).string());
  }
  return names;
}

inline int freePort() { return vornix::testsupport::freeLoopbackTcpPort(); }

// A TCP client of the JSON port on 127.0.0.1; every wait is bounded.
class LineClient {
 public:
  // The connect (and every later send) gives up after sendTimeout.
  explicit LineClient(int port, std::chrono::milliseconds sendTimeout = std::chrono::seconds(5)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // On Linux SO_SNDTIMEO also bounds connect, so it has to be set first. A value of 0 would mean
    // no limit.
    timeval timeout{};
    // tv_usec must stay below one million, hence the split: 1500 ms gives 1 s and 500000 us.
    timeout.tv_sec = static_cast<time_t>(sendTimeout.count() / 1000);
    timeout.tv_usec = static_cast<suseconds_t>(sendTimeout.count() % 1000 * 1000);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~LineClient() { close(); }
  LineClient(const LineClient&) = delete;
  LineClient& operator=(const LineClient&) = delete;

  bool connected() const { return connected_; }
  // May be called repeatedly: the -1 keeps the destructor from closing a descriptor number that
  // has since been reused.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool send(const std::string& bytes) {
    // MSG_NOSIGNAL makes a write to a closed connection return an error instead of raising
    // SIGPIPE, which would end the test program. A partial send counts as failure.
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // The next line without its newline; nullopt on timeout or end of stream.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    // One deadline for the whole line, so bytes trickling in don't extend the wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      // The buffer comes first because one recv may bring several lines; the rest stay for later
      // calls without touching the socket.
      if (const auto end = buffer_.find('\n'); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      // This check has to precede poll, which treats a negative timeout as unlimited.
      if (left.count() <= 0) return std::nullopt;
      pollfd polled{fd_, POLLIN, 0};
      if (::poll(&polled, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char chunk[4096];
      const ssize_t received = ::recv(fd_, chunk, sizeof chunk, 0);
      if (received <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(received));
    }
  }
  // Answers are matched by order alone: a line left unread from earlier would be returned in place
  // of this answer.
  std::optional<std::string> request(const std::string& line) {
    if (!send(line + "\n")) return std::nullopt;
    return readLine();
  }
  // True when the server closed the connection within the timeout.
  bool closedByPeer(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd polled{fd_, POLLIN, 0};
      // Waits in slices of 100 ms, so the call may overrun its deadline by about that much.
      if (::poll(&polled, 1, 100) <= 0) continue;
      char chunk[4096];
      const ssize_t received = ::recv(fd_, chunk, sizeof chunk, 0);
      // Data arriving before the close is discarded, not added to buffer_, so read the wanted
      // lines first. A receive error counts as closed too.
      if (received <= 0) return true;
    }
    return false;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string buffer_;
};

// Runs an instance's update loop on its own thread and stops it at scope end.
class RunningLoop {
 public:
  RunningLoop(vornix_process* instance, int port) : instance_(instance) {
    // The constructor doesn't wait for the loop to come up. The thread writes to this object,
    // which is why copying is deleted.
    thread_ = std::thread([this, port] { result_ = vornix_StartUpdateThread(instance_, port); });
  }
  ~RunningLoop() { stop(); }
  RunningLoop(const RunningLoop&) = delete;
  RunningLoop& operator=(const RunningLoop&) = delete;
  int stop() {
    if (thread_.joinable()) {
      // The stop request must precede join, which would otherwise wait on a running loop. After
      // join result_ can be read without a lock, and later calls return it again.
      vornix_StopUpdateThread(instance_);
      thread_.join();
    }
    return result_;
  }

 private:
  vornix_process* instance_;
  std::thread thread_;
  int result_ = -99;
};

// Collects the library's log messages (the callback is a plain function).
class LogCollector {
 public:
  LogCollector() {
    // Set before the callback is registered, so the first message finds its collector; the
    // destructor undoes both in reverse order. Only one collector can be active at a time.
    instance() = this;
    vornix_SetLoggerCallback(&LogCollector::callback);
  }
  ~LogCollector() {
    vornix_SetLoggerCallback(nullptr);
    instance() = nullptr;
  }
  LogCollector(const LogCollector&) = delete;
  LogCollector& operator=(const LogCollector&) = delete;

  std::vector<std::pair<int, std::string>> messages() {
    // Returns a copy made under the lock, so callers can walk it while other threads keep logging.
    std::lock_guard lock(mutex_);
    return messages_;
  }
  bool has(int level, const std::string& part) {
    for (const auto& [messageLevel, text] : messages()) {
      if (messageLevel == level && text.find(part) != std::string::npos) return true;
    }
    return false;
  }

 private:
  // The callback receives no user pointer, so this static slot is its way to the collector.
  static LogCollector*& instance() {
    static LogCollector* current = nullptr;
    return current;
  }
  static void callback(int level, const char* text) {
    if (LogCollector* self = instance()) {
      std::lock_guard lock(self->mutex_);
      // A std::string can't be built from null, so a null text is kept as an empty message.
      self->messages_.emplace_back(level, text == nullptr ? "" : text);
    }
  }
  std::mutex mutex_;
  std::vector<std::pair<int, std::string>> messages_;
};

}  // namespace control_test
