// Standard input, output or error closed when a program starts: each is opened
// on /dev/null before anything else can take its number (a socket of the
// library read as audio input, a state file written as the log). In-process,
// and on a real program started by a shell with the descriptor closed.
#include "core/standard_descriptors.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "child_process.h"
#include "support/child_process.h"
#include "support/free_port.h"

namespace vornix {
namespace {

using namespace std::chrono_literals;

struct ClosedDescriptorCase {
  const char* shellRedirection;
  int descriptor;
  friend void PrintTo(const ClosedDescriptorCase& param, std::ostream* out) { *out << param.shellRedirection; }
};

const ClosedDescriptorCase kClosedDescriptors[] = {{"<&-", 0}, {">&-", 1}, {"2>&-", 2}};

std::string targetOf(const std::string& link) {
  std::error_code error;
  const auto target = std::filesystem::read_symlink(link, error);
  return error ? "(" + error.message() + ")" : target.string();
}

bool acceptsConnections(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

class ClosedDescriptorTest : public ::testing::TestWithParam<ClosedDescriptorCase> {};

TEST_P(ClosedDescriptorTest, GetsDevNullBeforeAnythingElseOpens) {
  const int descriptor = GetParam().descriptor;
  const auto result = test::runInChild([descriptor](int report) {
    ::close(descriptor);
    openClosedStandardDescriptors();
    const int next = ::open("/dev/zero", O_RDONLY);
    test::writeAll(report, targetOf("/proc/self/fd/" + std::to_string(descriptor)) + " " +
                               (next > 2 ? "later" : "took " + std::to_string(next)));
    return 0;
  });
  ASSERT_TRUE(result.finished);
  EXPECT_EQ(result.output, "/dev/null later");
}

// web-relay runs until stopped, so its descriptors can be looked at while it
// serves.
TEST_P(ClosedDescriptorTest, ProgramRunsWithDevNullInItsPlace) {
  const int httpPort = testsupport::freeLoopbackTcpPort();
  testsupport::ChildOptions options;
  options.arguments = {"/bin/sh", "-c", std::string("exec \"$0\" -w \"$1\" -s 0 -p 1 -i 127.0.0.1 ") +
                                            GetParam().shellRedirection,
                       WEB_RELAY_PROGRAM, std::to_string(httpPort)};
  testsupport::ChildProcess relay(std::move(options));
  ASSERT_TRUE(relay.started()) << relay.startError();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  bool listening = false;
  while (!(listening = acceptsConnections(httpPort)) && std::chrono::steady_clock::now() < deadline && relay.running()) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(listening) << relay.stderrText();
  EXPECT_EQ(targetOf("/proc/" + std::to_string(relay.pid()) + "/fd/" + std::to_string(GetParam().descriptor)),
            "/dev/null");
  relay.sendSignal(SIGTERM);
  const auto status = relay.waitForExit(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(testsupport::exitCodeOrSignal(*status), 0);
}

INSTANTIATE_TEST_SUITE_P(Descriptors, ClosedDescriptorTest, ::testing::ValuesIn(kClosedDescriptors),
                         [](const auto& info) { return "fd" + std::to_string(info.param.descriptor); });

}  // namespace
}  // namespace vornix
