// The programs whose web interface the tests use, as child processes on
// loopback: stream-processor in raw mode (an instance with its own web server
// and TCP JSON port, kept running by an open standard input) and web-relay in
// front of its JSON port. Plain helpers for the JSON port and HTTP.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace web_pages {

using namespace std::chrono_literals;
using vornix::testsupport::ChildProcess;
using vornix::testsupport::EnvironmentChange;
using vornix::testsupport::TempDir;

// True once a TCP connection to 127.0.0.1:port succeeds within `timeout`.
bool waitUntilListening(int port, std::chrono::milliseconds timeout);

// One request line on a TCP JSON port and its answer line; nullopt when no
// whole line came within `timeout`.
std::optional<std::string> askJsonPort(int port, const std::string& request,
                                       std::chrono::milliseconds timeout = 3s);

// The input gain the instance reports on its JSON port (NaN when none).
double gainOnJsonPort(int port);

// A program that serves the web interface; ready() once its ports listen.
class WebProgram {
 public:
  bool ready() const { return ready_; }
  int httpPort() const { return httpPort_; }
  std::string log() { return child_ ? child_->stderrText() : std::string(); }

 protected:
  WebProgram() = default;
  void start(std::vector<std::string> arguments, std::vector<EnvironmentChange> environment,
             std::vector<int> portsToWaitFor);

  TempDir workDir_;
  std::unique_ptr<ChildProcess> child_;
  int httpPort_ = 0;
  bool ready_ = false;
};

// stream-processor -r with a web server on HTTP and its JSON port.
class ProcessorProgram : public WebProgram {
 public:
  explicit ProcessorProgram(std::vector<EnvironmentChange> environment = {});
  int jsonPort() const { return jsonPort_; }

 private:
  int jsonPort_ = 0;
};

// web-relay serving the web interface of the instance at 127.0.0.1:jsonPort.
class RelayProgram : public WebProgram {
 public:
  explicit RelayProgram(int instanceJsonPort, std::vector<EnvironmentChange> environment = {});
};

}  // namespace web_pages

namespace web_pages {

struct HttpAnswer {
  int status = 0;  // 0: no answer
  std::string body;
};

// POST /json on 127.0.0.1:port with exactly these Host and (when not empty)
// Origin and Authorization headers; one request per connection.
HttpAnswer postJson(int port, const std::string& host, const std::string& body, const std::string& origin = {},
                    const std::string& authorization = {});

// "Basic <base64 of user:secret>"
std::string basicAuthorization(const std::string& user, const std::string& secret);

// This machine's host name, as gethostname gives it.
std::string machineHostName();

}  // namespace web_pages
