/*
 * Adapts the pipe tests' child options to the shared process helper, which starts the child in the
 * base class constructor, and adds shortcuts for running one to its end and for reading a file.
 */
#include "child_process.h"

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace pipe_test {

namespace {

vornix::testsupport::ChildOptions sharedOptions(const ChildOptions& options) {
  vornix::testsupport::ChildOptions shared;
  shared.arguments = options.arguments;
  shared.environment = options.environment;
  shared.workingDirectory = options.workingDirectory;
  shared.input = vornix::testsupport::Input::pipe();
  shared.ignoreSigpipe = options.ignoreSigpipe;
  shared.stdoutReaderClosed = options.stdoutClosed;
  // An empty path leaves the shared helper's default target for stderr in place.
  if (!options.stderrFile.empty()) shared.stderrTarget = vornix::testsupport::Output::toFile(options.stderrFile);
  return shared;
}

}  // namespace

ChildProcess::ChildProcess(const ChildOptions& options)
    : vornix::testsupport::ChildProcess(sharedOptions(options)) {
  // A negative pid means the start failed; throwing keeps a test from feeding a child that does
  // not exist.
  if (pid() < 0) throw std::runtime_error(startError());
}

ChildResult runChild(const ChildOptions& options, std::string input, std::chrono::milliseconds timeout) {
  ChildProcess child(options);
  child.feed(std::move(input));
  return child.wait(timeout);
}

std::string readFile(const std::filesystem::path& file) {
  std::ifstream stream(file, std::ios::binary);
  std::ostringstream content;
  content << stream.rdbuf();
  return content.str();
}

}  // namespace pipe_test
