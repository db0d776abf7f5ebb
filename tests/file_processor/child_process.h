// Runs a program as a child process with a time limit (the shared test helper
// does the work); its standard output and error go to files so that neither
// pipe can stall the child.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace file_test {

struct ChildResult {
  bool exited = false;  // false: killed by a signal or by the time limit
  int status = -1;      // exit status when exited
  int signal = 0;
  std::string out;
  std::string err;
};

struct ChildOptions {
  std::vector<std::pair<std::string, std::string>> environment;  // added or replaced
  std::string stdinPath = "/dev/null";
  std::string workingDirectory;  // empty: the test's own
  double timeoutSeconds = 30;
};

ChildResult runChild(const std::vector<std::string>& arguments, const ChildOptions& options = {});

// A port that was free a moment ago on 127.0.0.1 (bound to port 0, then closed).
int freeLoopbackPort();

// The whole content of a file ("" when it cannot be read).
std::string readFile(const std::string& path);

}  // namespace file_test
