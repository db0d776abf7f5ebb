/*
 * Adapts the shared child process helper to the simpler options and result used by the
 * file-processor tests. A run sends the child's output to two temporary files, waits up to the
 * time limit and copies the outcome into a ChildResult before those files are removed.
 */
#include "support/free_port.h"
#include "child_process.h"

#include "support/child_process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>

namespace file_test {

namespace {

// An empty file under /tmp, removed when it goes.
struct TempFile {
  explicit TempFile(const std::string& role) {
    // mkstemp overwrites the six X characters in place, so the pattern must be a writable string;
    // afterwards it holds the real path. Only the path is kept, for the child's output to be
    // directed to.
    std::string pattern = "/tmp/file_test_" + role + "XXXXXX";
    const int fd = mkstemp(pattern.data());
    if (fd >= 0) close(fd);
    path = pattern;
  }
  ~TempFile() { unlink(path.c_str()); }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  std::string path;
};

}  // namespace

std::string readFile(const std::string& path) {
  // A file that cannot be opened leaves the text empty, so callers can't tell it from an empty
  // file.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

ChildResult runChild(const std::vector<std::string>& arguments, const ChildOptions& options) {
  vornix::testsupport::ChildOptions childOptions;
  childOptions.arguments = arguments;
  childOptions.environment.assign(options.environment.begin(), options.environment.end());
  childOptions.workingDirectory = options.workingDirectory;
  childOptions.input = vornix::testsupport::Input::fromFile(options.stdinPath);
  // Files, not pipes: a child writing much more than it is read never stalls.
  const TempFile out("out");
  const TempFile err("err");
  childOptions.stdoutTarget = vornix::testsupport::Output::toFile(out.path);
  childOptions.stderrTarget = vornix::testsupport::Output::toFile(err.path);

  vornix::testsupport::ChildProcess child(std::move(childOptions));
  // Fractions of a second survive down to whole milliseconds: 0.5 becomes 500 ms.
  const vornix::testsupport::RunResult run =
      child.finish(std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::duration<double>(options.timeoutSeconds)));
  ChildResult result;
  result.exited = run.exited;
  result.status = run.exitStatus;
  result.signal = run.signal;
  result.out = run.out;
  result.err = run.err;
  return result;
}

int freeLoopbackPort() { return vornix::testsupport::freeLoopbackTcpPort(); }

}  // namespace file_test
