#pragma once

// Runs a function in a forked child and collects what it wrote on a report
// pipe, its exit status or signal; every wait is bounded (the shared test
// helper does the work).

#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>

#include "support/child_process.h"

namespace vornix::test {

struct ChildResult {
  bool finished = false;   // false: killed after the time limit
  bool exited = false;
  int exitStatus = -1;
  int signal = 0;
  std::string output;      // what the child wrote to its report fd
};

// `body` runs in the child with the write end of the report pipe; the child
// ends with body's return value as exit status. Its standard streams are the
// test's own.
inline ChildResult runInChild(const std::function<int(int reportFd)>& body,
                              std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  testsupport::ChildOptions options;
  options.input = testsupport::Input::inherit();
  options.stdoutTarget = testsupport::Output::inherit();
  options.stderrTarget = testsupport::Output::inherit();
  testsupport::ChildProcess child(body, std::move(options));
  ChildResult result;
  if (child.pid() < 0) return result;
  const testsupport::RunResult run = child.finish(limit);
  result.output = run.report;
  if (run.timedOut) return result;
  result.finished = true;
  result.exited = run.exited;
  result.exitStatus = run.exitStatus;
  result.signal = run.signal;
  return result;
}

inline void writeAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace vornix::test
