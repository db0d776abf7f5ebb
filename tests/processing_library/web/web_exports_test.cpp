// The web-server functions of the shared library's C interface, against fake
// TCP JSON ports and real instances, over real sockets on loopback.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "raw_http_client.h"
#include "vornix.h"
#include "web_test_support.h"

namespace {

using namespace std::chrono_literals;
using web_test::FakeLineServer;
using web_test::LogCapture;
using web_test::ScopedEnv;

constexpr int kStopTimeoutMs = 3000;

// Stops the server on every way out of a test.
class ServerGuard {
 public:
  explicit ServerGuard(WebServerId id) : id_(id) {}
  ~ServerGuard() {
    // The functions that start a server return -1 when they fail, and stop() leaves -1 behind, so
    // in both cases there is nothing to stop here.
    if (id_ != -1) vornix_Webserver_Stop(id_, kStopTimeoutMs);
  }
  ServerGuard(const ServerGuard&) = delete;
  ServerGuard& operator=(const ServerGuard&) = delete;
  WebServerId id() const { return id_; }
  // The id is swapped for -1 before the call, so the destructor does not stop the server a second
  // time. From then on id() gives -1 too.
  int stop() { return vornix_Webserver_Stop(std::exchange(id_, -1), kStopTimeoutMs); }

 private:
  WebServerId id_;
};

// A real instance with its update loop (and TCP JSON port, when given) on a
// thread of its own, taken down in order.
class RealInstance {
 public:
  // A failure does not throw but is left for ready() to tell, so a test has to assert ready()
  // before it uses the handle. The update loop gets a thread of its own because it keeps its
  // caller until vornix_StopUpdateThread.
  explicit RealInstance(int jsonPort = 0) {
    parameters_ = vornix_NewParameters();
    instance_ = vornix_InitProcess3(directory_.path().c_str(), parameters_, 64);
    if (instance_ == nullptr) return;
    updateThread_ = std::thread([this, jsonPort] { vornix_StartUpdateThread(instance_, jsonPort); });
    // A negative result means that the loop was not ready within 5 s. The thread exists all the
    // same, and the destructor still stops and joins it.
    ready_ = vornix_WaitUpdateThreadReady(instance_, 5000) >= 0;
  }
  ~RealInstance() {
    // The order matters: a join before the stop would wait for a loop that nobody has told to end,
    // and the instance may go only when the thread that uses it has ended. When the instance could
    // not be made, no thread was started and only the parameters are left to free.
    if (updateThread_.joinable()) {
      vornix_StopUpdateThread(instance_);
      updateThread_.join();
    }
    if (instance_ != nullptr) vornix_ExitProcess(instance_);
    vornix_FreeParameters(parameters_);
  }
  bool ready() const { return instance_ != nullptr && ready_; }
  ProcessHandle handle() const { return instance_; }

  // A request through the in-process JSON client, as a host would send it.
  std::string ask(const std::string& request) const {
    // Each question gets a client of its own. The answer belongs to the library, so it is copied
    // before it is freed; a null answer becomes an empty string.
    JsonClientHandle client = vornix_NewClient(instance_);
    int aux = 0;
    char* answer = vornix_ProcessJson(client, request.c_str(), &aux);
    std::string text = answer == nullptr ? std::string() : std::string(answer);
    vornix_FreeJsonAnswer(answer);
    vornix_DeleteClient(client);
    return text;
  }

 private:
  // Declared first, so that its path exists when the constructor's body runs and the directory is
  // destroyed only after the destructor has taken the instance down.
  web_test::TempDir directory_;
  ParametersHandle parameters_ = nullptr;
  ProcessHandle instance_ = nullptr;
  std::thread updateThread_;
  bool ready_ = false;
};

// The read limit is longer than the 2 s and 5 s that the relay tests allow for an error answer, so
// it is the server and not this client that has to end the wait.
httplib::Client clientFor(int port) {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(2s);
  client.set_read_timeout(8s);
  return client;
}

// Failures come back as text too, so that one EXPECT_EQ covers every outcome and prints it: a
// refused login gives "<status 401>". Such text is not JSON, so isErrorAnswer is false for it; an
// error answer has to arrive with status 200.
std::string postJson(int port, const std::string& request, const httplib::Headers& headers = {}) {
  auto result = clientFor(port).Post("/json", headers, request, "application/json");
  if (!result) return "<no answer: " + httplib::to_string(result.error()) + ">";
  if (result->status != 200) return "<status " + std::to_string(result->status) + ">";
  return result->body;
}

bool isErrorAnswer(const std::string& answer) {
  const auto parsed = nlohmann::json::parse(answer, nullptr, false);
  return parsed.is_object() && parsed.contains("error");
}

// Answers with the request inside one JSON object, as an instance answers.
std::string echoed(const std::string& line) { return "{\"echo\":" + line + "}"; }
std::optional<std::string> echo(const std::string& line) { return echoed(line); }

class WebExportsTest : public ::testing::Test {
 protected:
  // The log capture and the library's logger are shared by the whole process, so lines of an
  // earlier test are dropped before the callback is set. The severity has to let through levels 2
  // to 4, which the tests look for.
  void SetUp() override {
    LogCapture::clear();
    vornix_SetLoggerCallback(&LogCapture::logCallback);
    vornix_SetLogSeverity(10);
  }
  // This runs after the locals of the test body are gone, so what is logged while a ServerGuard
  // stops its server still reaches the capture.
  void TearDown() override { vornix_SetLoggerCallback(nullptr); }
};

// ---------------------------------------------------------------- logins that cannot work

struct UnworkableLoginCase {
  // The parameters go into the handle given to the server and the environment into the process.
  // The warning is compared as a whole line, so a change of its wording in the library has to be
  // made here as well.
  const char* name;
  std::vector<std::pair<const char*, const char*>> parameters;
  std::vector<std::pair<const char*, const char*>> environment;
  std::string warning;  // empty: none
};

class UnworkableLoginTest : public WebExportsTest, public ::testing::WithParamInterface<UnworkableLoginCase> {};

// Said once, at start, at WARN, naming the variables and never a secret.
TEST_P(UnworkableLoginTest, IsSaidAtStart) {
  const UnworkableLoginCase& login = GetParam();
  std::vector<std::unique_ptr<ScopedEnv>> environment;
  // All four names are unset first, so that a login in the environment of whoever runs the tests
  // cannot change a case. The values of the case are set on top.
  for (const char* name : {"ADMIN_USER", "ADMIN_SECRET", "SETUP_USER", "SETUP_SECRET"}) {
    environment.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
  }
  for (const auto& [name, value] : login.environment) environment.push_back(std::make_unique<ScopedEnv>(name, value));
  ParametersHandle parameters = vornix_NewParameters();
  for (const auto& [key, value] : login.parameters) vornix_SetParameter(parameters, key, value);
  FakeLineServer instance(echo);
  ServerGuard server(vornix_Webserver_tcp2(web_test::freePort(), 0, "127.0.0.1", instance.port(), parameters));
  vornix_FreeParameters(parameters);
  // The server is still running and may log from its own threads, hence the lock. It is declared
  // after the server and so released before the guard stops it; the other way round, a line logged
  // during the stop could wait for this mutex for good.
  std::lock_guard lock(LogCapture::mutex());
  std::vector<std::string> warnings;
  for (const auto& [level, text] : LogCapture::lines()) {
    if (text.find("Web login") != std::string::npos) {
      EXPECT_EQ(level, 3) << text;
      warnings.push_back(text);
    }
    // Checked on every captured line, not only on those about the login.
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
  }
  // Comparing the whole list also checks the count: a warning that is said twice fails, and so
  // does one in a case that expects none.
  EXPECT_EQ(warnings, login.warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{login.warning});
}

// The cases tell two outcomes apart: a user without a secret shuts everybody out, while a secret
// without a user leaves the web interface open with no login. The second case has a complete ADMIN
// pair in the environment and still warns, because SETUP_USER is taken first.
INSTANTIATE_TEST_SUITE_P(
    Cases, UnworkableLoginTest,
    ::testing::Values(
        UnworkableLoginCase{"UserWithoutSecret", {{"ADMIN_USER", "admin"}}, {},
                            "Web login: ADMIN_USER is set without ADMIN_SECRET (parameters): every web request "
                            "will be refused"},
        // The documented order: SETUP_* of the environment before its ADMIN_*.
        UnworkableLoginCase{"SetupUserOverridesACompleteAdminLogin", {},
                            {{"SETUP_USER", "setup"}, {"ADMIN_USER", "admin"}, {"ADMIN_SECRET", "s3cret"}},
                            "Web login: SETUP_USER is set without SETUP_SECRET (environment): every web request "
                            "will be refused"},
        UnworkableLoginCase{"SecretWithoutUser", {{"ADMIN_SECRET", "s3cret"}}, {},
                            "Web login: ADMIN_SECRET is set without a user (parameters): the web interface has no "
                            "login"},
        UnworkableLoginCase{"CompleteLogin", {{"ADMIN_USER", "admin"}, {"ADMIN_SECRET", "s3cret"}}, {}, ""},
        UnworkableLoginCase{"NoLogin", {}, {}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- ids and knobs

TEST_F(WebExportsTest, UnknownIdsHaveNoStatusAndCannotBeStopped) {
  // -1 is what a failed start returns, 0 lies below the ids handed out, which start at 1 or above,
  // and the last is far beyond what a test run reaches.
  for (const WebServerId id : {WebServerId{-1}, WebServerId{0}, WebServerId{987654321}}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(vornix_Webserver_Status(id), 0) << "no bit may claim a listening port";
    EXPECT_EQ(vornix_Webserver_Stop(id, 100), -1);
  }
}

TEST_F(WebExportsTest, RelayIdsCountUpAndASecondStopFails) {
  FakeLineServer instance(echo);
  const WebServerId first = vornix_Webserver_tcp(web_test::freePort(), 0, "127.0.0.1", instance.port());
  const WebServerId second = vornix_Webserver_tcp(web_test::freePort(), 0, "127.0.0.1", instance.port());
  ASSERT_GE(first, 1);
  EXPECT_GT(second, first);
  // Bit 1 stands for the HTTP port and bit 2 for the HTTPS port. The HTTPS port given here is 0,
  // so a running server has status 1 and not 3.
  EXPECT_EQ(vornix_Webserver_Status(first), 1);
  EXPECT_EQ(vornix_Webserver_Stop(first, kStopTimeoutMs), 0);
  EXPECT_EQ(vornix_Webserver_Status(first), 0);
  EXPECT_EQ(vornix_Webserver_Stop(first, kStopTimeoutMs), -1);
  EXPECT_EQ(vornix_Webserver_Status(second), 1) << "stopping one id leaves the other alone";
  EXPECT_EQ(vornix_Webserver_Stop(second, kStopTimeoutMs), 0);
}

TEST_F(WebExportsTest, RelayWithoutHostFails) {
  EXPECT_EQ(vornix_Webserver_tcp(web_test::freePort(), 0, nullptr, 5010), -1);
  ParametersHandle parameters = vornix_NewParameters();
  EXPECT_EQ(vornix_Webserver_tcp2(web_test::freePort(), 0, nullptr, 5010, parameters), -1);
  vornix_FreeParameters(parameters);
}

TEST_F(WebExportsTest, NullInstanceFails) {
  EXPECT_EQ(vornix_Webserver(web_test::freePort(), 0, nullptr), -1);
}

TEST_F(WebExportsTest, WebFailKnobFailsAllThreeConstructors) {
  ScopedEnv fail("VORNIX_STUB_WEB_FAIL", "1");
  // A real, ready instance is needed so that the -1 below comes from the knob; a null handle would
  // give -1 without it.
  RealInstance instance;
  ASSERT_TRUE(instance.ready());
  ParametersHandle parameters = vornix_NewParameters();
  EXPECT_EQ(vornix_Webserver(web_test::freePort(), 0, instance.handle()), -1);
  EXPECT_EQ(vornix_Webserver_tcp(web_test::freePort(), 0, "127.0.0.1", 5010), -1);
  EXPECT_EQ(vornix_Webserver_tcp2(web_test::freePort(), 0, "127.0.0.1", 5010, parameters), -1);
  vornix_FreeParameters(parameters);
}

struct NoListenCase {
  const char* knob;
  // The sum of the ports that listen: 1 for HTTP, 2 for HTTPS. With "http" held back only HTTPS is
  // left, hence 2.
  int expectedStatus;
};

class WebNoListenTest : public WebExportsTest, public ::testing::WithParamInterface<NoListenCase> {};

TEST_P(WebNoListenTest, NamedPortsAreNotBoundButAnIdIsReturned) {
  web_test::TempDir directory;
  // The HTTPS port needs a certificate and its key, found through the two environment variables.
  // They are set before the server starts, since the unset knob expects both ports to listen.
  web_test::SelfSignedCertificate certificate(directory.path());
  ScopedEnv certificatePath("SSL_CERTIFICATE_PATH", certificate.certificatePath.string());
  ScopedEnv keyPath("SSL_PRIVATE_PATH", certificate.keyPath.string());
  ScopedEnv knob("VORNIX_STUB_WEB_NO_LISTEN", GetParam().knob);
  FakeLineServer instance(echo);
  const int httpPort = web_test::freePort();
  ServerGuard server(vornix_Webserver_tcp(httpPort, web_test::freePort(), "127.0.0.1", instance.port()));
  ASSERT_NE(server.id(), -1);
  EXPECT_EQ(vornix_Webserver_Status(server.id()), GetParam().expectedStatus);
  // The status is checked against the port itself: for status 2, 2 & 1 is 0 and the request must
  // fail. The HTTPS port is judged by its status bit alone.
  const bool httpListens = (GetParam().expectedStatus & 1) != 0;
  EXPECT_EQ(static_cast<bool>(clientFor(httpPort).Get("/")), httpListens);
}

// An empty knob would give an empty test name, so it is called "unset".
INSTANTIATE_TEST_SUITE_P(Cases, WebNoListenTest,
                         ::testing::Values(NoListenCase{"", 3}, NoListenCase{"http", 2}, NoListenCase{"https", 1},
                                           NoListenCase{"all", 0}),
                         [](const auto& info) { return std::string(*info.param.knob ? info.param.knob : "unset"); });

TEST_F(WebExportsTest, PortInUseGivesAnIdWithItsBitClear) {
  web_test::LoopbackSocket occupied(true);
  FakeLineServer instance(echo);
  ServerGuard server(vornix_Webserver_tcp(occupied.port(), 0, "127.0.0.1", instance.port()));
  // A port that cannot be bound is not a failed start: the caller gets an id, reads the trouble
  // from the status and the log, and still has to stop the server.
  ASSERT_NE(server.id(), -1);
  EXPECT_EQ(vornix_Webserver_Status(server.id()), 0);
  EXPECT_TRUE(LogCapture::anyAtLevelContains(2, "failed to listen on HTTP port " + std::to_string(occupied.port())));
  EXPECT_EQ(server.stop(), 0);
}

TEST_F(WebExportsTest, CallsAreRecorded) {
  web_test::TempDir directory;
  const auto record = directory.path() / "calls.log";
  ScopedEnv callLog("VORNIX_STUB_CALL_LOG", record.string());
  FakeLineServer instance(echo);
  const int httpPort = web_test::freePort();
  ParametersHandle parameters = vornix_NewParameters();
  // No ServerGuard here, as the stop is itself one of the recorded calls and is made with a
  // timeout of its own, 1000, that shows up in the record.
  const WebServerId id = vornix_Webserver_tcp2(httpPort, 0, "127.0.0.1", instance.port(), parameters);
  vornix_FreeParameters(parameters);
  vornix_Webserver_Status(id);
  vornix_Webserver_Stop(id, 1000);
  std::ifstream file(record);
  std::vector<std::string> lines;
  for (std::string line; std::getline(file, line);) {
    // Other calls, such as those for the parameters, may be in the record as well, so only lines
    // that begin with the web-server prefix are compared. The parameters handle is not part of the
    // expected tcp2 line.
    if (line.rfind("vornix_Webserver", 0) == 0) lines.push_back(line);
  }
  const std::string port = std::to_string(instance.port());
  const std::vector<std::string> expected = {
      "vornix_Webserver_tcp2 " + std::to_string(httpPort) + " 0 127.0.0.1 " + port,
      "vornix_Webserver_Status " + std::to_string(id),
      "vornix_Webserver_Stop " + std::to_string(id) + " 1000",
  };
  EXPECT_EQ(lines, expected);
}

// ---------------------------------------------------------------- relay

TEST_F(WebExportsTest, RelayForwardsEachRequestAsOneLine) {
  FakeLineServer instance(echo);
  const int httpPort = web_test::freePort();
  ServerGuard server(vornix_Webserver_tcp(httpPort, 0, "127.0.0.1", instance.port()));
  ASSERT_EQ(vornix_Webserver_Status(server.id()), 1);
  EXPECT_EQ(postJson(httpPort, R"({"get":{"processorname":null}})"), R"({"echo":{"get":{"processorname":null}}})");
  auto page = clientFor(httpPort).Get("/");
  ASSERT_TRUE(page);
  EXPECT_NE(page->body.find("/json"), std::string::npos);
  // Only the POST reached the instance; the page was served by the web server itself.
  EXPECT_EQ(instance.linesReceived(), std::vector<std::string>{R"({"get":{"processorname":null}})"});
}

TEST_F(WebExportsTest, RelayToUnreachableInstanceAnswersWithAnErrorQuickly) {
  const int httpPort = web_test::freePort();
  // Nothing in this test listens on the relay's target port, so the connection should be refused
  // at once and not run into a timeout.
  ServerGuard server(vornix_Webserver_tcp(httpPort, 0, "127.0.0.1", web_test::freePort()));
  const auto started = std::chrono::steady_clock::now();
  const std::string answer = postJson(httpPort, R"({"get":null})");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_TRUE(isErrorAnswer(answer)) << answer;
}

TEST_F(WebExportsTest, RelayToSilentInstanceAnswersWithAnErrorAfterTheReadTimeout) {
  FakeLineServer instance([](const std::string&) { return std::optional<std::string>(); });
  const int httpPort = web_test::freePort();
  ServerGuard server(vornix_Webserver_tcp(httpPort, 0, "127.0.0.1", instance.port()));
  const auto started = std::chrono::steady_clock::now();
  const std::string answer = postJson(httpPort, R"({"get":null})");
  // Below the 8 s read limit of the client, so the answer has to come from the relay giving up
  // first.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_TRUE(isErrorAnswer(answer)) << answer;
}

// The library's web servers give a request 10 s, counted from the accept,
// however it trickles in.
TEST_F(WebExportsTest, RequestThatNeverEndsIsClosedAtTheTenSecondDeadline) {
  FakeLineServer instance(echo);
  const int httpPort = web_test::freePort();
  ServerGuard server(vornix_Webserver_tcp(httpPort, 0, "127.0.0.1", instance.port()));
  // The client waits twice as long as the deadline, so a server that keeps the connection open is
  // told apart from one that closes late.
  vornix::stub::RawClient client(httpPort, 20s);
  ASSERT_TRUE(client.connected());
  const auto started = std::chrono::steady_clock::now();
  // The blank line that ends the headers is missing, so the server has to go on waiting for the
  // rest of the request.
  ASSERT_TRUE(client.send("POST /json HTTP/1.1\r\n"));
  // closedByServer reads one byte and is true only for an end or a reset, so an answer sent before
  // the close would fail here too.
  EXPECT_TRUE(client.closedByServer()) << "still open after 20 s";
  const auto held = std::chrono::steady_clock::now() - started;
  // The clock starts after the connection is made, so the time measured may fall a little short of
  // the full 10 s.
  EXPECT_GE(held, 9500ms);
  EXPECT_LT(held, 15s);
}

TEST_F(WebExportsTest, RelayLoginComesFromTheParametersWhichMayBeFreedAtOnce) {
  FakeLineServer instance(echo);
  const int httpPort = web_test::freePort();
  // Without a user in the environment, the 401 and the accepted login below can come only from the
  // parameters.
  ScopedEnv noSetupUser("SETUP_USER", std::nullopt);
  ScopedEnv noAdminUser("ADMIN_USER", std::nullopt);
  ParametersHandle parameters = vornix_NewParameters();
  vornix_SetParameter(parameters, "ADMIN_USER", "operator");
  vornix_SetParameter(parameters, "ADMIN_SECRET", "relay-Secret-42");
  ServerGuard server(vornix_Webserver_tcp2(httpPort, 0, "127.0.0.1", instance.port(), parameters));
  vornix_FreeParameters(parameters);
  ASSERT_EQ(vornix_Webserver_Status(server.id()), 1);

  EXPECT_EQ(postJson(httpPort, "{}"), "<status 401>");
  EXPECT_EQ(postJson(httpPort, "{}", {{"Authorization", web_test::basicAuthorization("operator", "wrong")}}),
            "<status 401>");
  EXPECT_EQ(postJson(httpPort, "{}", {{"Authorization", web_test::basicAuthorization("operator", "relay-Secret-42")}}),
            echoed("{}"));
  EXPECT_FALSE(LogCapture::anyContains("relay-Secret-42"));
}

TEST_F(WebExportsTest, LoginFromTheEnvironmentWhenNoParameters) {
  FakeLineServer instance(echo);
  const int httpPort = web_test::freePort();
  // The ADMIN variables need no clearing here, because the SETUP ones are taken before them.
  ScopedEnv user("SETUP_USER", "envuser");
  ScopedEnv secret("SETUP_SECRET", "env-Secret-7");
  ServerGuard server(vornix_Webserver_tcp(httpPort, 0, "127.0.0.1", instance.port()));
  EXPECT_EQ(postJson(httpPort, "{}"), "<status 401>");
  EXPECT_EQ(postJson(httpPort, "{}", {{"Authorization", web_test::basicAuthorization("envuser", "env-Secret-7")}}),
            echoed("{}"));
  EXPECT_FALSE(LogCapture::anyContains("env-Secret-7"));
}

// ---------------------------------------------------------------- real instances

TEST_F(WebExportsTest, WebServerOfARealInstanceServesItsValues) {
  // Declared before the server guard, so that the server is stopped before the instance it serves
  // is taken down.
  RealInstance instance;
  ASSERT_TRUE(instance.ready());
  const int httpPort = web_test::freePort();
  ServerGuard server(vornix_Webserver(httpPort, 0, instance.handle()));
  ASSERT_NE(server.id(), -1);
  ASSERT_EQ(vornix_Webserver_Status(server.id()), 1);

  auto page = clientFor(httpPort).Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("/json"), std::string::npos);
  EXPECT_EQ(postJson(httpPort, R"({"get":{"processorname":null}})"),
            R"({"get":{"processorname":"VORNIX.ZQ Stand-in"}})");
  EXPECT_EQ(postJson(httpPort, R"({"set":{"in":{"gain":-12}}})"), R"({"set":{"in":{"gain":-12}}})");
  // Asked through the in-process client, since the web answer to a set merely repeats the request
  // and would not prove that the instance took the value.
  EXPECT_EQ(instance.ask(R"({"get":{"in":{"gain":null}}})"), R"({"get":{"in":{"gain":-12}}})");
  EXPECT_TRUE(isErrorAnswer(postJson(httpPort, "{not json")));
  EXPECT_TRUE(LogCapture::anyAtLevelContains(4, "Web server listening on HTTP port " + std::to_string(httpPort)));
}

TEST_F(WebExportsTest, RelayToARealInstanceReadsAndChangesIt) {
  const int jsonPort = web_test::freePort();
  RealInstance instance(jsonPort);
  ASSERT_TRUE(instance.ready());
  const int httpPort = web_test::freePort();
  ParametersHandle parameters = vornix_NewParameters();
  ServerGuard server(vornix_Webserver_tcp2(httpPort, 0, "127.0.0.1", jsonPort, parameters));
  vornix_FreeParameters(parameters);
  ASSERT_EQ(vornix_Webserver_Status(server.id()), 1);

  EXPECT_EQ(postJson(httpPort, R"({"get":{"processorname":null}})"),
            R"({"get":{"processorname":"VORNIX.ZQ Stand-in"}})");
  EXPECT_EQ(postJson(httpPort, R"({"get":{"presetinfo":{"name":null}}})"),
            R"({"get":{"presetinfo":{"name":"Default"}}})");
  EXPECT_EQ(postJson(httpPort, R"({"set":{"settings":{"r128":{"on":true}}}})"),
            R"({"set":{"settings":{"r128":{"on":true}}}})");
  EXPECT_EQ(instance.ask(R"({"get":{"settings":{"r128":{"on":null}}}})"),
            R"({"get":{"settings":{"r128":{"on":true}}}})");

  // Several browser requests at once each get their own answer.
  std::vector<std::thread> browsers;
  // The threads only count wrong answers, and the check is made once after the joins. postJson
  // makes a new client for each call, so up to six connections are open at the same time.
  std::atomic<int> wrong{0};
  for (int i = 0; i < 6; ++i) {
    browsers.emplace_back([&] {
      for (int round = 0; round < 10; ++round) {
        if (postJson(httpPort, R"({"get":{"processorname":null}})") !=
            R"({"get":{"processorname":"VORNIX.ZQ Stand-in"}})") {
          ++wrong;
        }
      }
    });
  }
  for (auto& browser : browsers) browser.join();
  EXPECT_EQ(wrong.load(), 0);
}

// What a page on another site can make a browser send, against what the
// bundled page sends, through the instance's own web server and through the
// relay, which serves the same page.
TEST_F(WebExportsTest, CrossSitePostChangesNothingAndTheOwnPagesPostStillWorks) {
  const int jsonPort = web_test::freePort();
  RealInstance instance(jsonPort);
  ASSERT_TRUE(instance.ready());
  const int directPort = web_test::freePort();
  const int relayPort = web_test::freePort();
  ServerGuard direct(vornix_Webserver(directPort, 0, instance.handle()));
  ParametersHandle parameters = vornix_NewParameters();
  ServerGuard relay(vornix_Webserver_tcp2(relayPort, 0, "127.0.0.1", jsonPort, parameters));
  vornix_FreeParameters(parameters);
  ASSERT_EQ(vornix_Webserver_Status(direct.id()), 1);
  ASSERT_EQ(vornix_Webserver_Status(relay.id()), 1);

  // Lowered by one for each port, so the direct server sets -4 and the relay -5. Each value
  // differs from the one before, so a set that did nothing would be noticed, and neither is the
  // -13 of the refused request.
  double gain = -3;
  for (const int port : {directPort, relayPort}) {
    SCOPED_TRACE(port);
    const std::string ownOrigin = "http://127.0.0.1:" + std::to_string(port);
    // Reads the gain past the web servers, so that the check does not depend on the path under
    // test.
    const auto gainNow = [&] { return instance.ask(R"({"get":{"in":{"gain":null}}})"); };
    const std::string before = gainNow();

    // A browser sends text/plain to another site without asking that site first, so the server
    // itself has to refuse by the Origin header.
    const auto crossSite = clientFor(port).Post("/json", {{"Origin", "http://attacker.example"}},
                                                R"({"set":{"in":{"gain":-13}}})", "text/plain");
    ASSERT_TRUE(crossSite);
    EXPECT_EQ(crossSite->status, 403);
    EXPECT_TRUE(isErrorAnswer(crossSite->body));
    EXPECT_EQ(gainNow(), before) << "a refused request changed a setting";

    gain -= 1;
    // The cast gives "-4", where to_string of a double would give "-4.000000" and not match the
    // answer.
    const std::string set = R"({"set":{"in":{"gain":)" + std::to_string(static_cast<int>(gain)) + "}}}";
    EXPECT_EQ(postJson(port, set, {{"Origin", ownOrigin}}), set) << "the page's own request";
    EXPECT_EQ(gainNow(), R"({"get":{"in":{"gain":)" + std::to_string(static_cast<int>(gain)) + "}}}");
  }
}

// A host's preset store that holds every list and save at a gate, as a slow
// disk or a folder of thousands of files would, until the test opens it.
class GatedHostStore {
 public:
  // The user pointer is the address of the store, given to vornix_SetPresetManager as its last
  // argument; only save and list need it.
  static GatedHostStore& of(void* user) { return *static_cast<GatedHostStore*>(user); }
  // One condition variable serves both sides, the test that waits for an arrival and the library's
  // thread that waits for the gate, so notify_all is needed: a single wake-up could go to the
  // wrong one.
  void waitAtGate() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
  }
  bool someoneWaits(std::chrono::milliseconds within) {
    std::unique_lock lock(mutex_);
    // The count of arrivals does not go down again, so this is true at once if a request came to
    // the gate before the test asked. It is false when the time runs out.
    return changed_.wait_for(lock, within, [this] { return waiting_ > 0; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    // The gate stays open from here on, so later lists and saves pass without waiting.
    open_ = true;
    changed_.notify_all();
  }

  // Allocated with strdup because the library gives the text back to freeString, which calls free;
  // a literal would crash there.
  static char* load(const char*, void*) { return ::strdup(""); }
  static void freeString(char* text) { std::free(text); }
  static int save(const char*, const char*, void* user) {
    of(user).waitAtGate();
    return 0;
  }
  static int exists(const char*, void*) { return -1; }
  static char** list(void* user) {
    of(user).waitAtGate();
    // One null pointer is the end mark of a list without names. freeList therefore has only the
    // array to free.
    return static_cast<char**>(std::calloc(1, sizeof(char*)));
  }
  static void freeList(char** names) { std::free(names); }
  static int remove(const char*, void*) { return -1; }
  static int rename(const char*, const char*, void*) { return -1; }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int waiting_ = 0;
  bool open_ = false;
};

struct HeldPresetRequestCase {
  const char* name;
  const char* request;
  const char* answer;
};

class HeldPresetRequestTest : public WebExportsTest, public ::testing::WithParamInterface<HeldPresetRequestCase> {};

// Every request of a web server shares one JSON client: a preset request
// that waits for the host's store must hold up no other request of the page
// (nor of any other browser).
TEST_P(HeldPresetRequestTest, OtherRequestsOfTheWebServerAreAnsweredMeanwhile) {
  // The instance keeps a pointer to this store for its callbacks, so the store is declared first
  // and outlives it.
  GatedHostStore store;
  ParametersHandle parameters = vornix_NewParameters();
  ASSERT_EQ(vornix_SetPresetManager(parameters, GatedHostStore::load, GatedHostStore::freeString,
                                    GatedHostStore::save, GatedHostStore::exists, GatedHostStore::list,
                                    GatedHostStore::freeList, GatedHostStore::remove, GatedHostStore::rename,
                                    nullptr, &store),
            0);
  ProcessHandle instance = vornix_InitProcess2("", parameters);
  vornix_FreeParameters(parameters);
  ASSERT_NE(instance, nullptr);
  const int httpPort = web_test::freePort();
  {
    // The inner block makes sure that the server is stopped before vornix_ExitProcess takes away
    // the instance it serves.
    ServerGuard server(vornix_Webserver(httpPort, 0, instance));
    ASSERT_EQ(vornix_Webserver_Status(server.id()), 1);

    // The request needs a thread of its own, as it does not return before the gate opens. The
    // future is declared after the guard, so its destructor waits for the request while the server
    // is still running.
    auto held = std::async(std::launch::async, [&] { return postJson(httpPort, GetParam().request); });
    // Kept and not asserted yet: leaving the test here with the gate shut would make the future's
    // destructor wait for a request that is still held.
    const bool reachedTheStore = store.someoneWaits(8s);
    // Both requests run while the gate is shut. Were they held up too, they would hit the client's
    // read limit and come back as "<no answer: ...>".
    const std::string get = reachedTheStore ? postJson(httpPort, R"({"get":{"in":null}})") : "";
    const std::string change = reachedTheStore ? postJson(httpPort, R"({"change":null})") : "";
    store.open();
    ASSERT_TRUE(reachedTheStore);
    EXPECT_EQ(get, R"({"get":{"in":{"gain":0}}})") << "waited for the held request";
    EXPECT_EQ(change, R"({"change":{}})");
    EXPECT_EQ(held.get(), GetParam().answer);
  }
  vornix_ExitProcess(instance);
}

// List and save are the two callbacks that wait at the gate. The store's own list is empty, so the
// four names expected for "list" are those of the library.
INSTANTIATE_TEST_SUITE_P(
    Requests, HeldPresetRequestTest,
    ::testing::Values(HeldPresetRequestCase{"list", R"({"preset":{"list":null}})",
                                            R"({"preset":{"list":["Default","Gentle","Loud","R128"]}})"},
                      HeldPresetRequestCase{"save", R"({"preset":{"save":"Late"}})",
                                            R"({"preset":{"save":"Late"}})"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WebExportsTest, WebServerOutlivingItsInstanceAnswersWithAnError) {
  const int httpPort = web_test::freePort();
  // Kept outside the block, because the instance is gone at its end while the server runs on. The
  // guard is made only afterwards, and so stops a server that has lost its instance.
  WebServerId id = -1;
  {
    RealInstance instance;
    ASSERT_TRUE(instance.ready());
    id = vornix_Webserver(httpPort, 0, instance.handle());
    ASSERT_NE(id, -1);
  }
  ServerGuard server(id);
  EXPECT_TRUE(isErrorAnswer(postJson(httpPort, R"({"get":null})")));
}

}  // namespace
