// A private folder per test and the file-processor program run in it as a
// child process, each run with a free JSON port so that no test binds 5010.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "child_process.h"

namespace file_test {

inline constexpr int kAvErrorExitStatus = 187;

// A temporary output file (".<name>.<random>.part") left in `folder`.
inline bool leavesPartFile(const std::string& folder) {
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().filename().string().find(".part") != std::string::npos) return true;
  }
  return false;
}

class FileProcessorProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/file_processor_testXXXXXX";
    directory = mkdtemp(pattern);
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(directory, ignored);
  }

  std::string path(const std::string& name) const { return directory + "/" + name; }

  ChildResult process(std::vector<std::string> arguments, ChildOptions options = {}) const {
    arguments.insert(arguments.begin(), {FILE_PROCESSOR_PATH, "-j", std::to_string(freeLoopbackPort())});
    options.environment.emplace_back("STATE_DIR", "");
    // No web server unless a test asks for one on a port of its own: ports
    // from the environment (8080, 8443 ...) may belong to another service.
    options.environment.emplace_back("HTTP_PORT", "0");
    options.environment.emplace_back("HTTPS_PORT", "0");
    return runChild(arguments, options);
  }

  std::string directory;
};

}  // namespace file_test
