/*
 * Starts a child of the JACK tests through the shared helper and reports how it ended. Options are
 * built in two layers: those common to the JACK children, then the program and its standard error
 * target. The child starts while the member is constructed, so a finished object always had a
 * successful start.
 */
#include "child_process.h"

#include <stdexcept>

namespace vornix::test {

testsupport::ChildOptions jackChildOptions(const std::vector<std::string>& arguments,
                                           const EnvironmentChanges& changes) {
  testsupport::ChildOptions options;
  options.arguments = arguments;
  options.environment.assign(changes.begin(), changes.end());
  options.terminateWithParent = true;
  return options;
}

namespace {

testsupport::ChildOptions programOptions(const std::string& program, const std::vector<std::string>& arguments,
                                         const EnvironmentChanges& changes, const std::filesystem::path& stderrFile) {
  testsupport::ChildOptions options = jackChildOptions(arguments, changes);
  options.program = program;
  // With an empty path the helper's default target stays in place.
  if (!stderrFile.empty()) options.stderrTarget = testsupport::Output::toFile(stderrFile);
  return options;
}

}  // namespace

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                           const EnvironmentChanges& changes, const std::filesystem::path& stderrFile)
    : child_(programOptions(program, arguments, changes, stderrFile)) {
  // Throwing here keeps a test from waiting on a child that never ran.
  if (!child_.started()) throw std::runtime_error(child_.startError());
}

std::optional<int> ChildProcess::waitForExit(std::chrono::milliseconds timeout) {
  const std::optional<int> status = child_.waitForExit(timeout);
  // After a timeout there is no status to convert yet; the caller may wait again.
  if (!status) return std::nullopt;
  return testsupport::exitCodeOrSignal(*status);
}

}  // namespace vornix::test
