// HTTP Basic login of a web server. Only keyed digests of the user and the
// secret are kept, so a memory dump does not show the secret, and the check
// compares fixed-length digests in constant time so that neither the content
// nor the length of a guess leaks through timing.
#pragma once

#include <array>
#include <chrono>
#include <mutex>
#include <string>

#include "common/instance_bridge.h"

namespace vornix::stub {

class WebLoginCheck {
 public:
  enum class Mode { kOpen, kRequired, kRefuseAll };

  // Takes the login and keeps only digests; the caller's copy of the secret
  // is wiped.
  explicit WebLoginCheck(WebLogin login);

  Mode mode() const { return mode_; }

  // True when the value of an Authorization header (empty when absent) admits
  // the request.
  bool admits(const std::string& authorizationHeader) const;

 private:
  using Digest = std::array<unsigned char, 32>;
  Digest digestOf(const std::string& text) const;

  Mode mode_ = Mode::kOpen;
  std::array<unsigned char, 32> digestKey_{};  // random per server
  Digest userDigest_{};
  Digest secretDigest_{};
};

// Logins that were offered and wrong: a WARN line with the peer's address,
// at most one every 10 s (with how many failed since the last line), so that
// guessing shows at the default level without flooding the log. Any thread.
class FailedLoginReport {
 public:
  void note(const std::string& peer);

 private:
  std::mutex mutex_;
  bool logged_ = false;
  std::chrono::steady_clock::time_point lastLog_;
  unsigned unreported_ = 0;
};

}  // namespace vornix::stub
