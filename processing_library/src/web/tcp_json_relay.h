// Forwards JSON control requests to the TCP JSON port of an instance that runs
// elsewhere: one request line out, one answer line back. One connection is
// kept and shared, so the remote instance sees the relay as a single JSON
// client (the pages poll the whole state, so none of them relies on that
// client's change tracking); requests from several browser threads take
// turns on it. Requests the instance would not answer are refused here. Every wait is bounded: an unreachable or silent
// instance gives an error answer, never a hang.
#pragma once

#include <chrono>
#include <mutex>
#include <string>

#include "web/socket_fd.h"

namespace vornix::stub {

class TcpJsonRelay {
 public:
  static constexpr std::chrono::milliseconds kDefaultConnectTimeout{1000};
  static constexpr std::chrono::milliseconds kDefaultAnswerTimeout{3000};
  static constexpr std::size_t kMaxAnswerBytes = 4 * 1024 * 1024;

  TcpJsonRelay(std::string host, int port,
               std::chrono::milliseconds connectTimeout = kDefaultConnectTimeout,
               std::chrono::milliseconds answerTimeout = kDefaultAnswerTimeout);

  // The instance's answer line (without its newline), or {"error":...}, also
  // when what came back is not one JSON object.
  // Safe to call from any thread.
  std::string forward(const std::string& request);

 private:
  enum class Outcome { kAnswered, kConnectionLost, kFailed };

  bool connect(std::chrono::steady_clock::time_point deadline, std::string& reason);
  Outcome exchange(const std::string& line, std::chrono::steady_clock::time_point deadline,
                   std::string& answer, std::string& reason);

  const std::string host_;
  const int port_;
  const std::chrono::milliseconds connectTimeout_;
  const std::chrono::milliseconds answerTimeout_;

  // Ends the kept connection; its descriptor becomes the spare when there is
  // none.
  void dropConnection();

  std::timed_mutex connectionMutex_;  // guards connection_ and spare_
  SocketFd connection_;
  // A descriptor held back for the next connection: a crowd that takes every
  // descriptor of the process must not keep the relay from its instance.
  SocketFd spare_;
};

}  // namespace vornix::stub
