// A login that cannot work is said at start by every program that serves the
// web interface, whether it hands the library a log callback or not (the
// standalone pipe processor and web-relay install none).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/free_port.h"
#include "support/temp_dir.h"

namespace web_pages {
namespace {

using namespace std::chrono_literals;
using vornix::testsupport::ChildOptions;
using vornix::testsupport::ChildProcess;
using vornix::testsupport::freeLoopbackTcpPort;

struct ProgramCase {
  const char* name;
  std::vector<std::string> arguments;
};

// The pipe programs serve the fixed ports 8080 and 8443: they run in a
// network namespace of their own, where nothing else listens.
std::vector<std::string> inOwnNetwork(const char* program) { return {"/usr/bin/unshare", "-n", program}; }

class UnworkableLoginProgramTest : public ::testing::TestWithParam<ProgramCase> {};

TEST_P(UnworkableLoginProgramTest, SaysSoOnStandardErrorAtStart) {
  vornix::testsupport::TempDir work;
  std::filesystem::create_directories(work.path() / "state");
  ChildOptions options;
  options.arguments = GetParam().arguments;
  options.environment = {{"ADMIN_USER", "operator"}, {"ADMIN_SECRET", std::nullopt}, {"SETUP_USER", std::nullopt},
                         {"SETUP_SECRET", std::nullopt}, {"HTTPS_PORT", "0"}, {"QVSTORE_PATH", std::nullopt}};
  options.workingDirectory = work.path();
  options.input = vornix::testsupport::Input::pipe();
  options.stdoutTarget = vornix::testsupport::Output::discard();
  options.terminateWithParent = true;
  ChildProcess program(std::move(options));
  ASSERT_TRUE(program.started()) << program.startError();
  program.feed("", /*keepOpen=*/true);
  EXPECT_TRUE(program.waitForStderr("ADMIN_USER is set without ADMIN_SECRET", 20s)) << program.stderrText();
  EXPECT_NE(program.stderrText().find("every web request will be refused"), std::string::npos);
  program.kill();
}

INSTANTIATE_TEST_SUITE_P(
    Programs, UnworkableLoginProgramTest,
    ::testing::Values(
        ProgramCase{"StreamProcessor",
                    {STREAM_PROCESSOR_PATH, "-r", "-w", std::to_string(freeLoopbackTcpPort()), "-s", "0"}},
        ProgramCase{"WebRelay",
                    {WEB_RELAY_PATH, "-i", "127.0.0.1", "-p", std::to_string(freeLoopbackTcpPort()), "-w",
                     std::to_string(freeLoopbackTcpPort()), "-s", "0"}},
        ProgramCase{"PipeProcessor", inOwnNetwork(PIPE_PROCESSOR_PATH)},
        ProgramCase{"PipeProcessorClient", inOwnNetwork(PIPE_PROCESSOR_CLIENT_PATH)}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace web_pages
