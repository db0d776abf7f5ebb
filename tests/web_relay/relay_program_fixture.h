// Runs web-relay (and, when needed, a processing instance with a TCP JSON
// port) as child processes, each test in its own temporary directory with
// its own library call log.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"

namespace relay_test {

using namespace std::chrono_literals;

inline constexpr auto kStartTimeout = 5s;
// The relay looks at its stop flag once a second; the stop itself may take
// the library a moment.
inline constexpr auto kStopTimeout = 4s;

class WebRelayProgramTest : public ::testing::Test {
 protected:
  std::unique_ptr<ChildProcess> startRelay(const std::vector<std::string>& arguments,
                                           const std::vector<std::string>& environment = {});
  // A processing instance serving its TCP JSON port on `jsonPort`; null (with
  // a test failure) when it did not get ready.
  std::unique_ptr<ChildProcess> startInstance(int jsonPort);

  // The library calls the relay made, names only, in order.
  std::vector<std::string> calledFunctions() const;
  // Whole lines of the call log.
  std::vector<std::string> callLog() const;

  // SIGINT, then the relay's exit status; fails the test when it does not end
  // by itself with an exit status.
  int stopWithSigint(ChildProcess& relay);

  TempDir workDir_;
};

}  // namespace relay_test
