// Connections beyond the request threads: their deadline counts from the
// accept, the line they wait in is bounded, and the accept loop rests while
// descriptors run out. Real HTTP and HTTPS on loopback; the descriptor limit
// is set in a child process that runs the server.
#include <gtest/gtest.h>
#include <httplib.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstddef>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "raw_http_client.h"
#include "timed_post.h"
#include "support/child_process.h"
#include "web/web_server.h"
#include "web_test_support.h"

namespace vornix::stub {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::ChildOptions;
using testsupport::ChildProcess;
using testsupport::Output;

std::string echo(const std::string& request) { return "answer:" + request; }

// ---------------------------------------------------------------- deadline and line

class WaitingConnectionsTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    port_ = web_test::freePort();
    if (GetParam()) {
      certificate_.emplace("SSL_CERTIFICATE_PATH", certificateFiles_.certificatePath.string());
      key_.emplace("SSL_PRIVATE_PATH", certificateFiles_.keyPath.string());
    }
  }
  std::unique_ptr<WebServer> start(WebRequestLimits limits) {
    const WebServerPorts ports =
        GetParam() ? WebServerPorts{0, port_, false, false} : WebServerPorts{port_, 0, false, false};
    auto server = std::make_unique<WebServer>(echo, WebLoginCheck({}), ports, limits);
    EXPECT_NE(server->status(), 0);
    return server;
  }

  web_test::TempDir directory_;
  web_test::SelfSignedCertificate certificateFiles_{directory_.path()};
  std::optional<web_test::ScopedEnv> certificate_;
  std::optional<web_test::ScopedEnv> key_;
  int port_ = 0;
};

// One thread, six idle clients: were the deadline to start when a thread
// takes a connection, the last would be held six deadlines long, and the
// normal client behind them with them.
TEST_P(WaitingConnectionsTest, DeadlineCountsFromTheAcceptNotFromTheThread) {
  auto server = start(WebRequestLimits{1000ms, 1, 16});
  const auto connected = Clock::now();
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 6; ++i) {
    idle.push_back(std::make_unique<RawClient>(port_, 100ms));
    ASSERT_TRUE(idle.back()->connected());
  }
  const auto answered = timedPost(port_, GetParam(), 5s);
  ASSERT_TRUE(answered.has_value()) << "the normal client behind them was not answered";
  EXPECT_LT(answered->count(), 2500) << "ms for a normal request behind six idle clients";

  for (std::size_t i = 0; i < idle.size(); ++i) {
    SCOPED_TRACE(i);
    while (!idle[i]->closedByServer() && Clock::now() - connected < 5s) {
    }
    EXPECT_LT(Clock::now() - connected, 2500ms) << "an idle connection outlived its deadline";
  }
}

// With the line full, a newcomer closes the waiting connection that has sent
// the least, whichever came first; a complete request never waits in the
// line, so it is answered however full the line is.
TEST_P(WaitingConnectionsTest, FullLineClosesTheConnectionThatHasSentTheLeast) {
  auto server = start(WebRequestLimits{3000ms, 1, 2});
  // What each sends, as plain bytes or as TLS records (whose size alone
  // ranks them).
  const bool secure = GetParam();
  const std::string little = secure ? std::string("\x16\x03\x01\x02\x00", 5) : "P";
  const std::string more = secure ? std::string("\x16\x03\x01\x02\x00", 5) + std::string(100, '\x01')
                                  : "POST /json HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  RawClient sentMore(port_, 1000ms);
  RawClient sentLittle(port_, 1000ms);
  ASSERT_TRUE(sentMore.connected() && sentLittle.connected());
  ASSERT_TRUE(sentMore.send(more));
  ASSERT_TRUE(sentLittle.send(little));
  // Both older than a newcomer's grace (a connection accepted a moment ago
  // is not judged by what it has not had time to send).
  std::this_thread::sleep_for(400ms);

  const auto answered = timedPost(port_, secure, 5s);
  ASSERT_TRUE(answered.has_value()) << "a complete request was kept out by a full line";
  EXPECT_LT(answered->count(), 1500) << "ms for a normal request next to a full line";

  RawClient newcomer(port_, 1000ms);
  ASSERT_TRUE(newcomer.connected());
  ASSERT_TRUE(newcomer.send(more));
  EXPECT_TRUE(sentLittle.closedByServer()) << "the connection that sent the least was kept";
  EXPECT_FALSE(sentMore.closedByServer()) << "a connection that sent more was closed";
}

INSTANTIATE_TEST_SUITE_P(Schemes, WaitingConnectionsTest, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "Https" : "Http"); });

// ---------------------------------------------------------------- descriptor exhaustion

// User and system CPU of a process in clock ticks.
long cpuTicksOf(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto afterName = text.rfind(')');
  if (afterName == std::string::npos) return -1;
  std::istringstream fields(text.substr(afterName + 2));
  std::string field;
  long user = 0;
  long system = 0;
  // After the name: state is field 3, utime 14 and stime 15.
  for (int index = 3; index <= 15 && fields >> field; ++index) {
    if (index == 14) user = std::stol(field);
    if (index == 15) system = std::stol(field);
  }
  return user + system;
}

std::size_t openDescriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

ChildOptions quietChild() {
  ChildOptions options;
  options.stdoutTarget = Output::discard();
  options.stderrTarget = Output::discard();
  return options;
}

// The server runs in a child whose descriptor limit leaves room for about
// ten connections.
class DescriptorExhaustionTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef __SANITIZE_ADDRESS__
    // The sanitizers' runtime opens descriptors of its own (a pipe to probe
    // memory in its checks) and misreports once none are left.
    GTEST_SKIP() << "the sanitizer runtime needs descriptors that this test uses up";
#endif
  }
  void startServer(std::chrono::milliseconds deadline) {
    child_ = std::make_unique<ChildProcess>(
        [port = port_, deadline](int reportFd) {
          const rlim_t limit = openDescriptors() + 12;
          const rlimit descriptors{limit, limit};
          if (::setrlimit(RLIMIT_NOFILE, &descriptors) != 0) return 2;
          WebServer server(echo, WebLoginCheck({}), WebServerPorts{port, 0, false, false},
                           WebRequestLimits{deadline, 64, 64});
          if (server.status() != WebServer::kHttpListening) return 3;
          [[maybe_unused]] const auto written = ::write(reportFd, "ready\n", 6);
          std::this_thread::sleep_for(60s);  // killed by the test long before
          return 0;
        },
        quietChild());
    ASSERT_TRUE(child_->started());
    const auto ready = Clock::now() + 10s;
    while (child_->reportText().find("ready") == std::string::npos && Clock::now() < ready && child_->running()) {
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_NE(child_->reportText().find("ready"), std::string::npos);
  }
  void connectClients(int count, const std::string& opening) {
    for (int i = 0; i < count; ++i) {
      clients_.push_back(std::make_unique<RawClient>(port_, 100ms));
      ASSERT_TRUE(clients_.back()->connected());
      if (!opening.empty()) clients_.back()->send(opening);
    }
  }
  void TearDown() override {
    if (child_) child_->kill();
  }

  int port_ = web_test::freePort();
  std::unique_ptr<ChildProcess> child_;
  std::vector<std::unique_ptr<RawClient>> clients_;
};

// Thirty slow clients (each has sent a byte, so each holds a thread) exhaust
// the descriptors: accepting has to wait for deadlines to free some, and
// must not spin meanwhile.
TEST_F(DescriptorExhaustionTest, AcceptingRestsWhileDescriptorsRunOutAndServesAfterwards) {
  startServer(2000ms);
  connectClients(30, "P");
  std::this_thread::sleep_for(300ms);
  const long ticksBefore = cpuTicksOf(child_->pid());
  const auto measured = Clock::now();
  std::this_thread::sleep_for(1500ms);  // within the first deadline: descriptors stay exhausted
  const long ticks = cpuTicksOf(child_->pid()) - ticksBefore;
  const double seconds = std::chrono::duration<double>(Clock::now() - measured).count();
  const double share = static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK)) / seconds;
  EXPECT_LT(share, 0.05) << "of a core while descriptors ran out";

  // Thirty slow clients ahead of it, about ten dropped per deadline.
  const auto answered = timedPost(port_, false, 15s);
  ASSERT_TRUE(answered.has_value()) << "not answered after the slow clients' deadlines";
  EXPECT_LT(answered->count(), 12000);
}

// Thirty silent clients: those that have waited a while give their
// descriptors to newcomers, so a normal client is served long before their
// deadline.
TEST_F(DescriptorExhaustionTest, SilentConnectionsMakeRoomForNewcomers) {
  startServer(8000ms);
  connectClients(30, "");
  const auto answered = timedPost(port_, false, 10s);
  ASSERT_TRUE(answered.has_value());
  EXPECT_LT(answered->count(), 5000) << "ms; the silent clients' deadline is 8 s";
}


// From now on, every accept4() of this process (its threads started later
// included) fails with EPERM and leaves the connection queued, as when a
// security module refuses it.
bool refuseEveryAccept() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_accept4, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof(filter) / sizeof(filter[0])), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// A refused accept leaves its connection queued, so the port stays readable:
// the accept loop must wait before it tries again, not spin.
TEST(AcceptRefusedTest, AcceptingRestsWhileAcceptIsRefused) {
#if !defined(__x86_64__)
  GTEST_SKIP() << "the filter is written for x86-64";
#endif
  const int port = web_test::freePort();
  ChildProcess child(
      [port](int reportFd) {
        if (!refuseEveryAccept()) return 2;
        WebServer server(echo, WebLoginCheck({}), WebServerPorts{port, 0, false, false});
        if (server.status() != WebServer::kHttpListening) return 3;
        [[maybe_unused]] const auto written = ::write(reportFd, "ready\n", 6);
        std::this_thread::sleep_for(60s);  // killed by the test long before
        return 0;
      },
      quietChild());
  ASSERT_TRUE(child.started());
  const auto ready = Clock::now() + 10s;
  while (child.reportText().find("ready") == std::string::npos && Clock::now() < ready && child.running()) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_NE(child.reportText().find("ready"), std::string::npos);

  RawClient client(port, 100ms);
  ASSERT_TRUE(client.connected());
  std::this_thread::sleep_for(300ms);
  const long ticksBefore = cpuTicksOf(child.pid());
  const auto measured = Clock::now();
  std::this_thread::sleep_for(1500ms);
  const long ticks = cpuTicksOf(child.pid()) - ticksBefore;
  const double seconds = std::chrono::duration<double>(Clock::now() - measured).count();
  const double share = static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK)) / seconds;
  child.kill();
  EXPECT_LT(share, 0.05) << "of a core while accept was refused";
}

}  // namespace
}  // namespace vornix::stub
