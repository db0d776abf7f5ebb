/*
 * Adapts the shared child process helper to the relay tests: the arguments, environment and output
 * directory are turned into its options, and the helper then runs the child. runToEnd covers the
 * case where only the exit status matters.
 */
#include "child_process.h"

#include <stdlib.h>

#include <stdexcept>

namespace relay_test {

namespace {

vornix::testsupport::ChildOptions relayChildOptions(const std::string& program,
                                                    const std::vector<std::string>& arguments,
                                                    const std::vector<std::string>& environment,
                                                    const std::filesystem::path& outputDir) {
  // The counter lasts for the whole test process, so children sharing an output directory get
  // separate files: child1.out and child1.err, then child2.out and child2.err.
  static int childCount = 0;
  const std::string stem = "child" + std::to_string(++childCount);
  vornix::testsupport::ChildOptions options;
  options.arguments = {program};
  options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
  options.exactEnvironment = environment;
  options.stdoutTarget = vornix::testsupport::Output::toFile(outputDir / (stem + ".out"));
  options.stderrTarget = vornix::testsupport::Output::toFile(outputDir / (stem + ".err"));
  return options;
}

}  // namespace

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                           const std::vector<std::string>& environment,
                           const std::filesystem::path& outputDir)
    : child_(relayChildOptions(program, arguments, environment, outputDir)) {}

std::optional<int> runToEnd(const std::string& program, const std::vector<std::string>& arguments,
                            std::chrono::milliseconds timeout) {
  // Declared before the child, so it is destroyed after it: the output files' directory outlives
  // the process writing there.
  TempDir outputDir;
  ChildProcess child(program, arguments, baseEnvironment(), outputDir.path());
  return child.waitForExit(timeout);
}

}  // namespace relay_test
