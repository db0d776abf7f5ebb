// Headless Chromium driven through its DevTools protocol on a pair of pipes
// (--remote-debugging-pipe: commands in on fd 3, answers and events out on
// fd 4, each message ended by a NUL byte). Tests open real pages in it and
// read what they show. Every wait is bounded; the browser and everything it
// started end with the object.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace vornix::testsupport {

class HeadlessChromium {
 public:
  static constexpr const char* kProgram = "/usr/bin/chromium";

  static bool available();

  // Names listed in `loopbackNames` resolve to 127.0.0.1 inside the browser,
  // whatever the system resolver says, so that no page leaves the machine.
  explicit HeadlessChromium(const std::vector<std::string>& loopbackNames = {});
  ~HeadlessChromium();
  HeadlessChromium(const HeadlessChromium&) = delete;
  HeadlessChromium& operator=(const HeadlessChromium&) = delete;

  // False (with the reason) when the browser did not start or answer.
  bool ready() const { return ready_; }
  const std::string& failure() const { return failure_; }

  // Opens `url` in a new page and returns the page's session, nullopt on
  // failure.
  std::optional<std::string> openPage(const std::string& url);

  // The value of a JavaScript expression in a page (awaited when it is a
  // promise); nullopt when it could not be evaluated or threw.
  std::optional<nlohmann::json> evaluate(const std::string& session, const std::string& expression);

  // Polls `expression` in the page until it equals `expected` or `timeout`
  // passes; the last value seen (null when none).
  nlohmann::json waitForValue(const std::string& session, const std::string& expression,
                              const nlohmann::json& expected, std::chrono::milliseconds timeout);

  // What the browser wrote on its standard error (for failure messages).
  std::string log() const;

 private:
  // Sends one command and waits for its answer's "result"; nullopt on error
  // or timeout (reason in failure_).
  std::optional<nlohmann::json> call(const std::string& method, const nlohmann::json& parameters,
                                     const std::string& session = {},
                                     std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool sendMessage(const std::string& text);
  std::optional<std::string> nextMessage(std::chrono::steady_clock::time_point deadline);

  TempDir profile_;
  pid_t pid_ = -1;
  int toBrowser_ = -1;
  int fromBrowser_ = -1;
  std::string pending_;
  int nextId_ = 1;
  bool ready_ = false;
  std::string failure_;
};

}  // namespace vornix::testsupport
