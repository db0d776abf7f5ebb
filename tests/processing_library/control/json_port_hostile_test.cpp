// The TCP JSON port of a real child process under hostile clients: deep lines,
// and more idle clients than the process has descriptors for.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <thread>

#include "control_test_support.h"
#include "support/child_process.h"

namespace control_test {
namespace {

using namespace std::chrono_literals;
using vornix::testsupport::ChildOptions;
using vornix::testsupport::ChildProcess;

void logToStderr(int level, const char* text) { std::fprintf(stderr, "%d %s\n", level, text); }

// The child: an instance whose update loop serves `port` on the main thread
// (so its thread id is the process id) until SIGTERM.
int serveJsonPort(int reportFd, int port, const std::string& statePath, rlim_t maxFiles) {
  if (maxFiles != 0) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = maxFiles;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 2;
  }
  // SIGTERM is taken by the stopper thread alone; every thread made after
  // this inherits the blocked mask.
  sigset_t stopSignal;
  sigemptyset(&stopSignal);
  sigaddset(&stopSignal, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &stopSignal, nullptr);
  vornix_SetLoggerCallback(logToStderr);
  vornix_process* instance = vornix_InitProcess(statePath.c_str());
  if (instance == nullptr) return 3;
  std::thread stopper([instance, reportFd, stopSignal] {
    if (vornix_WaitUpdateThreadReady(instance, 5000) == 0) {
      [[maybe_unused]] const ssize_t written = ::write(reportFd, "ready\n", 6);
    }
    int signal = 0;
    ::sigwait(&stopSignal, &signal);
    vornix_StopUpdateThread(instance);
  });
  const int result = vornix_StartUpdateThread(instance, port);
  stopper.join();
  vornix_ExitProcess(instance);
  return result == 0 ? 0 : 1;
}

class JsonPortChild {
 public:
  JsonPortChild(const std::string& statePath, rlim_t maxFiles) : port_(freePort()) {
    ChildOptions options;
    options.terminateWithParent = true;
    const int port = port_;
    child_ = std::make_unique<ChildProcess>(
        [port, statePath, maxFiles](int reportFd) { return serveJsonPort(reportFd, port, statePath, maxFiles); },
        std::move(options));
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (child_->reportText().find("ready") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    ready_ = child_->reportText().find("ready") != std::string::npos;
  }

  bool ready() const { return ready_; }
  int port() const { return port_; }
  ChildProcess& process() { return *child_; }

  // CPU time the update loop's thread has used so far.
  std::chrono::milliseconds loopCpu() const {
    const pid_t pid = child_->pid();
    const std::string stat =
        readFile("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/stat");
    // Fields after the command's closing parenthesis; utime and stime are the 12th and 13th.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long ticks = 0;
    for (int index = 1; index <= 13 && fields >> field; ++index) {
      if (index >= 12) ticks += std::stol(field);
    }
    return std::chrono::milliseconds(ticks * 1000 / ::sysconf(_SC_CLK_TCK));
  }

  long residentKb() const {
    std::ifstream status("/proc/" + std::to_string(child_->pid()) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
  }

  std::size_t stderrCount(const std::string& text) {
    const std::string all = child_->stderrText();
    std::size_t count = 0;
    for (std::size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++count;
    return count;
  }

  // Stops the loop with SIGTERM; the exit status (-1: still running).
  int stop() {
    child_->sendSignal(SIGTERM);
    const auto status = child_->waitForExit(10s);
    return status ? vornix::testsupport::exitCodeOrSignal(*status) : -1;
  }

 private:
  int port_;
  std::unique_ptr<ChildProcess> child_;
  bool ready_ = false;
};

// Client sockets whose connect is started and never waited for; the kernel
// completes them while the server's queue has room.
class IdleClients {
 public:
  IdleClients(int port, std::size_t count) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    for (std::size_t i = 0; i < count; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) break;
      fds_.push_back(fd);
      ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
  }
  ~IdleClients() { close(); }
  IdleClients(const IdleClients&) = delete;
  IdleClients& operator=(const IdleClients&) = delete;

  std::size_t size() const { return fds_.size(); }
  void close() {
    for (const int fd : fds_) ::close(fd);
    fds_.clear();
  }

 private:
  std::vector<int> fds_;
};

// Room in this process's own descriptor table for `count` more sockets.
bool raiseOwnFileLimit(rlim_t count) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur >= count) return true;
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < count) return false;
  limit.rlim_cur = count;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// {"set":{"a":{"a":...1...}}}: valid JSON, as deep as a line of 65535 bytes allows.
constexpr const char* kTooDeep = R"({"error":"nested too deeply"})";

// An answer cut short for failure messages: a wrong answer to a deep line
// echoes the whole line.
std::string shortened(const std::optional<std::string>& answer) {
  if (!answer) return "<no answer>";
  return answer->size() <= 100 ? *answer : answer->substr(0, 100) + "...";
}

const std::string kDeepLine = [] {
  constexpr std::size_t kLevels = 10921;
  std::string line = R"({"set":)";
  for (std::size_t i = 0; i < kLevels; ++i) line += R"({"a":)";
  return line + "1" + std::string(kLevels + 1, '}');
}();

// {"get":{"k0":null,...}}: as many keys as a line of 64 KiB holds.
const std::string kWideLine = [] {
  std::string line = R"({"get":{"k0":null)";
  for (int i = 1; line.size() < 64 * 1024 - 20; ++i) line += ",\"k" + std::to_string(i) + "\":null";
  return line + "}}";
}();
constexpr const char* kTooWide = R"({"error":"too many members"})";

TEST(JsonPortUnderAttack, DeepAndWideLinesAreAnsweredAtOnceAndLeaveNoMemory) {
  JsonPortChild server("", 0);
  ASSERT_TRUE(server.ready()) << server.process().stderrText();
  LineClient client(server.port());
  ASSERT_TRUE(client.connected());
  // The first lines warm the connection's buffers up.
  for (int i = 0; i < 3; ++i) {
    const auto answer = client.request(kDeepLine);
    ASSERT_TRUE(answer == kTooDeep) << shortened(answer);
  }
  const long residentBefore = server.residentKb();
  std::vector<std::chrono::microseconds> answerTimes;
  for (int i = 0; i < 16; ++i) {
    const bool deep = i % 2 == 0;
    const auto begin = std::chrono::steady_clock::now();
    const auto answer = client.request(deep ? kDeepLine : kWideLine);
    ASSERT_TRUE(answer == (deep ? kTooDeep : kTooWide)) << shortened(answer);
    answerTimes.push_back(std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - begin));
  }
  std::sort(answerTimes.begin(), answerTimes.end());
  // The median: one late answer on a busy machine says nothing.
  EXPECT_LT(answerTimes[answerTimes.size() / 2], 50ms);
  EXPECT_LT(server.residentKb() - residentBefore, 4 * 1024) << "kB kept after 16 deep and wide lines";
  EXPECT_EQ(client.request(R"({"get":{"delay":null}})"), R"({"get":{"delay":240}})");
  EXPECT_EQ(server.stop(), 0);
}

// More idle clients than the server has descriptors: it must neither spin nor
// die, a change acknowledged meanwhile must reach the state file once
// descriptors are free, and new clients are served again.
TEST(JsonPortUnderAttack, IdleClientsBeyondTheDescriptorLimit) {
  constexpr std::size_t kIdleClients = 1100;
  if (!raiseOwnFileLimit(kIdleClients + 256)) GTEST_SKIP() << "cannot open 1100 sockets in the test";
  TempDir state;
  const auto stateFile = state.path() / "vornix_state.json";
  JsonPortChild server(state.str(), 128);
  ASSERT_TRUE(server.ready()) << server.process().stderrText();

  LineClient keeper(server.port());
  ASSERT_TRUE(keeper.connected());
  ASSERT_EQ(keeper.request(R"({"set":{"in":{"gain":-7}}})"), R"({"set":{"in":{"gain":-7}}})");
  for (int i = 0; i < 200 && readFile(stateFile).find("\"gain\":-7") == std::string::npos; ++i) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_NE(readFile(stateFile).find("\"gain\":-7"), std::string::npos);
  const auto deepAnswer = keeper.request(kDeepLine);
  EXPECT_TRUE(deepAnswer == kTooDeep) << shortened(deepAnswer);

  IdleClients idle(server.port(), kIdleClients);
  ASSERT_EQ(idle.size(), kIdleClients);
  for (int i = 0; i < 150 && server.stderrCount("cannot accept clients") == 0; ++i) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(server.stderrCount("cannot accept clients"), 1u) << server.process().stderrText();

  const auto cpuBefore = server.loopCpu();
  std::this_thread::sleep_for(1s);
  EXPECT_LT(server.loopCpu() - cpuBefore, 250ms) << "update loop CPU in one second at the descriptor limit";

  // Acknowledged although the state file cannot be written now.
  EXPECT_EQ(keeper.request(R"({"set":{"in":{"gain":-13}}})"), R"({"set":{"in":{"gain":-13}}})");
  for (int i = 0; i < 150 && server.stderrCount("Cannot write the state file") == 0; ++i) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(server.stderrCount("Cannot write the state file"), 1u);
  EXPECT_EQ(server.stderrCount("cannot accept clients"), 1u) << "the message is rate-limited";

  idle.close();
  for (int i = 0; i < 250 && readFile(stateFile).find("\"gain\":-13") == std::string::npos; ++i) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_NE(readFile(stateFile).find("\"gain\":-13"), std::string::npos);
  std::optional<std::string> answer;
  for (int attempt = 0; attempt < 10 && !answer; ++attempt) {
    LineClient fresh(server.port());
    if (fresh.connected()) answer = fresh.request(R"({"get":{"in":null}})");
  }
  EXPECT_EQ(answer, R"({"get":{"in":{"gain":-13}}})");
  EXPECT_TRUE(server.process().running());
  EXPECT_EQ(server.stop(), 0);

  auto restarted = makeInstance(state.str());
  ClientPtr client(vornix_NewClient(restarted.get()));
  EXPECT_EQ(ask(client.get(), R"({"get":{"in":null}})"), R"({"get":{"in":{"gain":-13}}})");
}

// A crowd of idle connections larger than the process's descriptors: the
// port keeps a bounded number of clients, so it never runs out of
// descriptors itself, and a newcomer takes the place of an idle one and is
// answered.
TEST(JsonPortUnderAttack, IdleCrowdLocksNoNewcomerOut) {
  constexpr std::size_t kIdleClients = 600;
  constexpr std::size_t kPortClientBound = 128;
  if (!raiseOwnFileLimit(kIdleClients + 256)) GTEST_SKIP() << "cannot open 600 sockets in the test";
  JsonPortChild server("", 512);
  ASSERT_TRUE(server.ready()) << server.process().stderrText();
  IdleClients idle(server.port(), kIdleClients);
  ASSERT_EQ(idle.size(), kIdleClients);

  // The connect waits in the listen queue behind the crowd.
  LineClient newcomer(server.port(), 20s);
  ASSERT_TRUE(newcomer.connected());
  ASSERT_TRUE(newcomer.send(R"({"get":{"delay":null}})" "\n"));
  EXPECT_EQ(newcomer.readLine(20s), R"({"get":{"delay":240}})");
  const auto descriptors = std::distance(
      std::filesystem::directory_iterator("/proc/" + std::to_string(server.process().pid()) + "/fd"),
      std::filesystem::directory_iterator());
  EXPECT_LE(static_cast<std::size_t>(descriptors), kPortClientBound + 32);
  EXPECT_EQ(server.stderrCount("cannot accept clients"), 0u) << server.process().stderrText();
  EXPECT_EQ(server.stop(), 0);
}

// One POST /json over a fresh loopback connection; the response's body, or a
// text starting with '<' when there is no 200 answer. Bounded by socket timeouts.
std::string postJson(int port, const std::string& body) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval timeout{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  std::string response;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    const std::string request = "POST /json HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nContent-Type: application/json\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      char chunk[4096];
      for (ssize_t got; (got = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) response.append(chunk, got);
    }
  }
  ::close(fd);
  if (response.rfind("HTTP/1.1 200", 0) != 0) return "<" + response.substr(0, 40) + ">";
  const auto bodyStart = response.find("\r\n\r\n");
  return bodyStart == std::string::npos ? "<no body>" : response.substr(bodyStart + 4);
}

long ownResidentKb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// The web server's POST /json shares the JSON handling: parallel deep posts
// of its largest allowed size are refused the same way and cost no memory.
TEST(JsonPortUnderAttack, ParallelDeepPostsThroughTheWebServer) {
  auto instance = makeInstance("");
  ASSERT_NE(instance, nullptr);
  const int httpPort = freePort();
  const WebServerId server = vornix_Webserver(httpPort, 0, instance.get());
  ASSERT_GE(server, 0);
  ASSERT_EQ(postJson(httpPort, R"({"get":{"in":null}})"), R"({"get":{"in":{"gain":0}}})");
  const long residentBefore = ownResidentKb();
  constexpr int kPosts = 16;
  std::vector<std::string> answers(kPosts);
  {
    std::vector<std::jthread> posters;
    for (int i = 0; i < kPosts; ++i) {
      posters.emplace_back([&answers, i, httpPort] { answers[i] = postJson(httpPort, kDeepLine); });
    }
  }
  for (const auto& answer : answers) EXPECT_TRUE(answer == kTooDeep) << shortened(answer);
  EXPECT_LT(ownResidentKb() - residentBefore, 64 * 1024) << "kB grown by 16 deep posts";
  EXPECT_EQ(postJson(httpPort, R"({"get":{"in":null}})"), R"({"get":{"in":{"gain":0}}})");
  EXPECT_EQ(vornix_Webserver_Stop(server, 5000), 0);
}

// A client that pipelines saves by the thousand: past the bound each is
// refused, the other clients are answered meanwhile (each client's lines
// take turns), and the list still fits the port.
TEST(JsonPortFlood, SavesPastTheBoundAreRefusedWhileOthersAreAnswered) {
  TempDir state;
  std::filesystem::create_directories(state.path() / "presets");
  constexpr int kByHand = 990;
  constexpr int kSaves = 3000;
  for (int i = 0; i < kByHand; ++i) writeFile(state.path() / "presets" / ("hand-" + std::to_string(i)), "{}");
  JsonPortChild server(state.str(), 0);
  ASSERT_TRUE(server.ready()) << server.process().stderrText();

  LineClient flood(server.port(), 60s);
  ASSERT_TRUE(flood.connected());
  std::string lines;
  for (int i = 0; i < kSaves; ++i) lines += R"({"preset":{"save":"flood-)" + std::to_string(i) + "\"}}\n";
  std::thread sender([&] { EXPECT_TRUE(flood.send(lines)); });
  LineClient other(server.port());
  for (int i = 0; i < 5; ++i) EXPECT_EQ(other.request(R"({"get":{"delay":null}})"), R"({"get":{"delay":240}})");

  int saved = 0;
  int refused = 0;
  for (int i = 0; i < kSaves; ++i) {
    const auto answer = flood.readLine(30s);
    ASSERT_TRUE(answer.has_value()) << "answer " << i;
    if (answer->find(R"({"preset":{"save":)") == 0) ++saved;
    if (*answer == R"({"error":"preset storage is full: at most 1000 presets"})") ++refused;
  }
  sender.join();
  EXPECT_EQ(saved, 1000 - kByHand);
  EXPECT_EQ(refused, kSaves - saved);
  const auto list = other.request(R"({"preset":{"list":null}})");
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(std::count(list->begin(), list->end(), ','), 1003) << "1004 names";
  EXPECT_EQ(list->find("more"), std::string::npos);
}

}  // namespace
}  // namespace control_test
