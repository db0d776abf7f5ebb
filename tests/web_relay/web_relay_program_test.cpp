// web-relay as a real child process: options and environment seen through its
// usage text and library call log, its listening lines, its stop, and the web
// interface of a real processing instance served through it.
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "loopback.h"
#include "relay_program_fixture.h"
#include "test_certificate.h"

namespace relay_test {
namespace {

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// -1 for a timeout as well as for death by a signal. Real exit statuses run from 0 to 255, so a
// single EXPECT_EQ tells these apart from the wanted status.
int exitStatusOf(const std::optional<int>& waitStatus) {
  return waitStatus && WIFEXITED(*waitStatus) ? WEXITSTATUS(*waitStatus) : -1;
}

// A template because httplib::Client and httplib::SSLClient are separate types with the same
// setters. The limits turn a relay that stays silent into a failed request instead of a hanging
// test.
template <typename Client>
void configureClient(Client& client) {
  client.set_connection_timeout(2, 0);
  client.set_read_timeout(5, 0);
  client.set_write_timeout(2, 0);
}

// expectedLines are substrings of stdout. expectedError is a substring of stderr, and when empty
// it means that stderr must be empty.
struct HelpCase {
  const char* name;
  std::vector<std::string> environment;
  std::vector<std::string> arguments;
  std::vector<std::string> expectedLines;
  std::string expectedError;
};

// -h prints the settings and exits without opening a port, so the cases can use the default ports
// and impossible values such as 70000, which is shown unclamped. Options come after the
// environment: PROC_PORT=6000 with -p 6002 shows 6002.
TEST_F(WebRelayProgramTest, HelpShowsSettingsFromEnvironmentAndOptions) {
  const HelpCase cases[] = {
      {"defaults",
       {},
       {"-h"},
       {"  -i process_ip   : IP adress of the process to connect to (current:localhost)",
        "  -p process_port : port of the process to connect to (current:5010)",
        "  -w http_port    : port to listen for HTTP (current:8080)",
        "  -s https_port   : port to listen for HTTPS (current:8443)",
        "  -v              : increase verbose level (default PROC_VERB=)"},
       ""},
      {"empty HTTP_PORT", {"HTTP_PORT="}, {"-h"}, {"listen for HTTP (current:0)"}, ""},
      {"environment",
       {"PROC_IP=box", "PROC_PORT=70000", "HTTPS_PORT=abc"},
       {"-h"},
       {"(current:box)", "connect to (current:70000)", "HTTPS (current:0)"},
       ""},
      {"two-word host", {}, {"-i", "a b", "-h"}, {"connect to (current:a)"}, ""},
      {"port abc", {}, {"--port", "abc", "-h"}, {"connect to (current:0)"}, ""},
      {"one-dash long options",
       {},
       {"-ip", "host1", "-port", "6001", "-h"},
       {"(current:host1)", "connect to (current:6001)"},
       ""},
      {"options over environment",
       {"PROC_PORT=6000"},
       {"-p", "6002", "-h"},
       {"(current:6002)"},
       ""},
      {"six flags in PROC_VERB",
       {"PROC_VERB=-vvvvvv"},
       {"-h"},
       {"(default PROC_VERB=-vvvvvv)"},
       "WARN  ENV PROC_VERB unknown -vvvvvv"},
      {"unknown option", {}, {"-x", "-h"}, {"(current:8080)"}, "unrecognized option '-x'"},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    auto relay = startRelay(testCase.arguments, testCase.environment);
    EXPECT_EQ(exitStatusOf(relay->waitForExit(kStartTimeout)), 0);
    const std::string out = relay->standardOutput();
    EXPECT_EQ(out.rfind("TOLVEX VORNIX.ZQ Version ", 0), 0u) << out;
    EXPECT_TRUE(contains(out, std::string(WEB_RELAY_PROGRAM) +
                                  " [-v] [-i process_ip] [-p process_port] [-w http_port] "
                                  "[-s https_port]\n"));
    EXPECT_TRUE(contains(out,
                         "\n\nYou can use env vars PROC_IP, PROC_PORT, HTTP_PORT, "
                         "HTTPS_PORT to set those parameters\n"));
    for (const auto& line : testCase.expectedLines) EXPECT_TRUE(contains(out, line)) << line;
    const std::string error = relay->standardError();
    // Each string contains the empty one, so a case without an expected message needs this exact
    // comparison.
    if (testCase.expectedError.empty()) {
      EXPECT_EQ(error, "");
    } else {
      EXPECT_TRUE(contains(error, testCase.expectedError)) << error;
    }
  }
  // Help ends the program before any web server is asked for.
  for (const auto& name : calledFunctions()) EXPECT_NE(name, "vornix_Webserver_tcp2");
}

TEST_F(WebRelayProgramTest, VersionOptionPrintsTheVersionLineOnly) {
  auto relay = startRelay({"-V"});
  EXPECT_EQ(exitStatusOf(relay->waitForExit(kStartTimeout)), 0);
  const std::string out = relay->standardOutput();
  EXPECT_EQ(out.rfind("TOLVEX VORNIX.ZQ Version ", 0), 0u);
  // The first newline is also the last character, hence exactly one line.
  EXPECT_EQ(out.find('\n'), out.size() - 1) << out;
}

TEST_F(WebRelayProgramTest, RunsUntilSigintThenStopsTheServerAndExitsWithItsResult) {
  const int httpPort = freePort();
  const BoundSocket noInstance;
  auto relay = startRelay({"-w", std::to_string(httpPort), "-s", "0", "-p",
                           std::to_string(noInstance.port()), "-i", "127.0.0.1", "-vvvvvv"});
  // The line comes right before the wait for the stop flag.
  ASSERT_TRUE(relay->waitForError("VERB3 Web server listening on port " + std::to_string(httpPort),
                                  kStartTimeout))
      << relay->standardError();
  EXPECT_TRUE(waitUntilListening(httpPort, kStartTimeout));
  EXPECT_EQ(stopWithSigint(*relay), 0);

  // The parameters are freed after the server is made and before its status is read; the stop
  // comes last.
  const std::vector<std::string> expectedOrder = {
      "vornix_SetLogSeverity", "vornix_NewParameters",    "vornix_Webserver_tcp2",
      "vornix_FreeParameters", "vornix_Webserver_Status", "vornix_Webserver_Stop"};
  std::vector<std::string> relayCalls;
  // Calls outside the expected list are skipped, but a listed call made twice would still make the
  // two lists differ.
  for (const auto& name : calledFunctions()) {
    if (std::find(expectedOrder.begin(), expectedOrder.end(), name) != expectedOrder.end()) {
      relayCalls.push_back(name);
    }
  }
  EXPECT_EQ(relayCalls, expectedOrder);
  const auto log = callLog();
  const std::string tcp2Call = "vornix_Webserver_tcp2 " + std::to_string(httpPort) +
                               " 0 127.0.0.1 " + std::to_string(noInstance.port());
  EXPECT_NE(std::find(log.begin(), log.end(), tcp2Call), log.end()) << tcp2Call;
  // Six -v stop at VERB5.
  EXPECT_NE(std::find(log.begin(), log.end(), "vornix_SetLogSeverity 9"), log.end());
  const bool stoppedWithTimeout = std::any_of(log.begin(), log.end(), [](const std::string& line) {
    return line.rfind("vornix_Webserver_Stop ", 0) == 0 && line.ends_with(" 5000");
  });
  EXPECT_TRUE(stoppedWithTimeout);
}

// None of the ports asked for listens: nothing to serve, so the relay ends by
// itself with 255 after one ERROR line per port, its server stopped.
TEST_F(WebRelayProgramTest, NoPortListeningEndsWithStatus255) {
  struct Case {
    const char* name;
    std::vector<std::string> environment;
    bool httpTaken;
    bool httpsAsked;
  };
  const Case cases[] = {
      // The library makes no server at all (id -1).
      {"no server", {"VORNIX_STUB_WEB_FAIL=1"}, false, true},
      // HTTP on a port another program holds, HTTPS without a certificate.
      {"port in use and no certificate", {}, true, true},
      // HTTP alone, on a port another program holds.
      {"HTTP alone in use", {"HTTPS_PORT=0"}, true, false},
  };
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    const ListeningSocket taken;
    const int httpPort = testCase.httpTaken ? taken.port() : freePort();
    const int httpsPort = freePort();
    std::vector<std::string> arguments = {"-w", std::to_string(httpPort)};
    // Without -s the HTTPS port would fall back to 8443; the case that leaves it out sets
    // HTTPS_PORT=0 for that reason.
    if (testCase.httpsAsked) arguments.insert(arguments.end(), {"-s", std::to_string(httpsPort)});
    auto relay = startRelay(arguments, testCase.environment);
    // Start and stop both happen within this wait, so the two limits are added: 9 seconds.
    EXPECT_EQ(exitStatusOf(relay->waitForExit(kStartTimeout + kStopTimeout)), 255) << relay->standardError();
    const std::string error = relay->standardError();
    EXPECT_TRUE(contains(error, "ERROR Web server failed to listen on port " + std::to_string(httpPort))) << error;
    // Compares presence with httpsAsked, so a line for a port that was not asked for fails too.
    EXPECT_EQ(contains(error, "ERROR Web server failed to listen on port " + std::to_string(httpsPort)),
              testCase.httpsAsked)
        << error;
    const auto calls = calledFunctions();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "vornix_Webserver_Stop"), calls.end());
  }
}

// Neither port asked for (0, an empty or a non-numeric value): a relay that
// would serve nothing ends at once with status 1 and says why, instead of
// waiting silently until it is stopped.
TEST_F(WebRelayProgramTest, NoPortAskedForEndsWithStatus1) {
  // Both ports must be overridden in each case, because one left at its default of 8080 or 8443
  // would give the relay something to serve.
  const struct {
    const char* name;
    std::vector<std::string> arguments;
    std::vector<std::string> environment;
  } cases[] = {
      {"both options 0", {"-w", "0", "-s", "0"}, {}},
      {"both options not numbers", {"-w", "abc", "-s", "x"}, {}},
      {"both variables empty", {}, {"HTTP_PORT=", "HTTPS_PORT="}},
      {"both variables not numbers", {}, {"HTTP_PORT=none", "HTTPS_PORT=none"}},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    auto relay = startRelay(testCase.arguments, testCase.environment);
    EXPECT_EQ(exitStatusOf(relay->waitForExit(kStartTimeout)), 1) << relay->standardError();
    EXPECT_TRUE(contains(relay->standardError(),
                         "ERROR No web port to serve: the HTTP and HTTPS ports are both 0"))
        << relay->standardError();
  }
}

TEST_F(WebRelayProgramTest, SecondSigintEndsTheRelayAtOnce) {
  const int httpPort = freePort();
  const std::string listening = "Web server listening on port " + std::to_string(httpPort);
  auto relay = startRelay({"-w", std::to_string(httpPort), "-s", "0", "-vvv"});
  // The line comes right before the wait, in one-second steps that the first
  // SIGINT does not cut short; the second, sent once the first is taken,
  // ends the relay at once.
  ASSERT_TRUE(relay->waitForError(listening, kStartTimeout)) << relay->standardError();
  // A standard signal that is already pending is not queued again, so two SIGINTs sent back to
  // back could arrive as one. The second is therefore sent after the first has been taken.
  ASSERT_TRUE(relay->sendSignalAndWaitTaken(SIGINT, kStopTimeout));
  relay->sendSignal(SIGINT);
  const auto status = relay->waitForExit(kStopTimeout);
  ASSERT_TRUE(status.has_value());
  // The process must die of the signal itself, so the wait status carries a signal and no exit
  // code; stopWithSigint would report that as a failure.
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGINT)
      << "wait status " << *status << ", stderr: " << relay->standardError();
}

TEST_F(WebRelayProgramTest, UnknownOptionIsReportedAndTheRelayRuns) {
  const int httpPort = freePort();
  auto relay = startRelay({"-x", "-w", std::to_string(httpPort), "-s", "0"});
  ASSERT_TRUE(waitUntilListening(httpPort, kStartTimeout));
  EXPECT_TRUE(contains(relay->standardError(), "unrecognized option '-x'"))
      << relay->standardError();
  EXPECT_EQ(stopWithSigint(*relay), 0);
}

// Shares one certificate among the tests of a suite, which starts openssl once instead of before
// each test. A derived fixture inherits the suite hooks and makes its own certificate when its
// suite begins.
class WebRelayHttpsTest : public WebRelayProgramTest {
 protected:
  static void SetUpTestSuite() { certificate_ = std::make_unique<TestCertificate>(); }
  static void TearDownTestSuite() { certificate_.reset(); }
  void SetUp() override {
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the bodies can use the
    // certificate without a check.
    ASSERT_TRUE(certificate_->made()) << "openssl could not make a certificate";
  }

  static inline std::unique_ptr<TestCertificate> certificate_;
};

// -vvv raises the level from 4 to 7, which is VERB3, and the listening lines appear. An empty
// HTTP_PORT means port 0, so HTTP gets neither a listener nor a line; leaving the variable unset
// would mean 8080.
TEST_F(WebRelayHttpsTest, ListeningLinesAppearFromVerb3OnAndOnlyForPortsAskedFor) {
  const struct {
    const char* name;
    std::vector<std::string> extraEnvironment;
    bool httpAsked;
    bool linesShown;
  } cases[] = {
      {"INFO", {}, true, false},
      {"VERB3", {"PROC_VERB=-vvv"}, true, true},
      {"empty HTTP_PORT", {"PROC_VERB=-vvv", "HTTP_PORT="}, false, true},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    const int httpPort = freePort();
    const int httpsPort = freePort();
    auto environment = certificate_->environment();
    environment.push_back("HTTPS_PORT=" + std::to_string(httpsPort));
    if (testCase.httpAsked) environment.push_back("HTTP_PORT=" + std::to_string(httpPort));
    environment.insert(environment.end(), testCase.extraEnvironment.begin(),
                       testCase.extraEnvironment.end());
    auto relay = startRelay({}, environment);
    ASSERT_TRUE(waitUntilListening(httpsPort, kStartTimeout)) << relay->standardError();
    // HTTPS already accepts at this point, so a short wait is enough to see that HTTP does not
    // when it was not asked for.
    EXPECT_EQ(waitUntilListening(httpPort, 300ms), testCase.httpAsked);
    EXPECT_EQ(stopWithSigint(*relay), 0);

    const std::string error = relay->standardError();
    EXPECT_FALSE(contains(error, "failed to listen")) << error;
    EXPECT_FALSE(contains(error, "port 0")) << error;
    EXPECT_EQ(contains(error, "VERB3 Web server listening on port " + std::to_string(httpsPort)),
              testCase.linesShown)
        << error;
    EXPECT_EQ(contains(error, "VERB3 Web server listening on port " + std::to_string(httpPort)),
              testCase.linesShown && testCase.httpAsked)
        << error;
  }
}

// One listening port is enough to keep the relay running, unlike the case where none listens and
// it ends with 255. The ERROR line shows at the default level.
TEST_F(WebRelayProgramTest, PortThatDoesNotListenIsLoggedAndTheRelayKeepsServing) {
  const int httpPort = freePort();
  const int httpsPort = freePort();
  // No certificate: HTTPS cannot listen; HTTP does.
  auto relay = startRelay({"-w", std::to_string(httpPort), "-s", std::to_string(httpsPort)});
  ASSERT_TRUE(waitUntilListening(httpPort, kStartTimeout));
  ASSERT_TRUE(relay->waitForError(
      "ERROR Web server failed to listen on port " + std::to_string(httpsPort), kStartTimeout))
      << relay->standardError();
  // nullopt is the good result: the relay is still running after 200 ms.
  EXPECT_FALSE(relay->waitForExit(200ms).has_value());
  EXPECT_TRUE(waitUntilListening(httpPort, 1s));
  EXPECT_EQ(stopWithSigint(*relay), 0);
}

// The relay in front of a real processing instance.
class WebRelayEndToEndTest : public WebRelayHttpsTest {
 protected:
  // Starts the instance before the relay and lets a test begin once both relay ports accept
  // connections.
  void SetUp() override {
    WebRelayHttpsTest::SetUp();
    // A failed ASSERT returns only from the function it stands in, so without this check the
    // set-up would go on after the base class failed.
    if (HasFatalFailure()) return;
    instancePort_ = freePort();
    instance_ = startInstance(instancePort_);
    ASSERT_NE(instance_, nullptr);
    httpPort_ = freePort();
    httpsPort_ = freePort();
    relay_ = startRelay({"-ip", "127.0.0.1", "-port", std::to_string(instancePort_), "-w",
                         std::to_string(httpPort_), "-s", std::to_string(httpsPort_)},
                        certificate_->environment());
    ASSERT_TRUE(waitUntilListening(httpPort_, kStartTimeout)) << relay_->standardError();
    ASSERT_TRUE(waitUntilListening(httpsPort_, kStartTimeout)) << relay_->standardError();
  }
  // GoogleTest runs this after a failed SetUp too, so either pointer may be null. The relay stops
  // first, while its instance is still there, and must exit with 0.
  void TearDown() override {
    if (relay_) {
      EXPECT_EQ(stopWithSigint(*relay_), 0);
    }
    if (instance_) instance_->sendSignal(SIGTERM);
  }

  // The instance's own answer on its TCP JSON port.
  std::string askInstance(const std::string& request) {
    // Goes past the relay, so tests can compare its answer with the source or see whether a
    // setting really changed. Without an answer it returns an empty string, which no valid JSON
    // answer equals.
    const auto answer = exchangeJsonLine(instancePort_, request, 3s);
    EXPECT_TRUE(answer.has_value()) << request;
    return answer.value_or("");
  }

  int instancePort_ = 0;
  int httpPort_ = 0;
  int httpsPort_ = 0;
  std::unique_ptr<ChildProcess> instance_;
  std::unique_ptr<ChildProcess> relay_;
};

TEST_F(WebRelayEndToEndTest, PageAndJsonOverHttpShowTheInstanceSettings) {
  httplib::Client client("127.0.0.1", httpPort_);
  configureClient(client);
  const auto page = client.Get("/");
  ASSERT_TRUE(page) << httplib::to_string(page.error());
  EXPECT_EQ(page->status, 200);
  // The page asks for everything it shows through /json.
  EXPECT_NE(page->body.find("/json"), std::string::npos);

  const std::string requests[] = {
      R"({"get":null})",
      R"({"get":{"processorname":null}})",
      R"({"get":{"settings":{"r128":{"on":null}}}})",
      R"({"preset":{"list":null}})",
  };
  for (const auto& request : requests) {
    SCOPED_TRACE(request);
    const auto answer = client.Post("/json", request, "application/json");
    ASSERT_TRUE(answer) << httplib::to_string(answer.error());
    EXPECT_EQ(answer->status, 200);
    // With exceptions off, text that is no JSON gives a discarded value, and the checks below fail
    // instead of throwing.
    const auto relayed = nlohmann::json::parse(answer->body, nullptr, false);
    const auto direct = nlohmann::json::parse(askInstance(request), nullptr, false);
    ASSERT_TRUE(direct.is_object());
    // Without this, the same error from both sides would pass as agreement.
    EXPECT_FALSE(direct.contains("error"));
    // Compared as parsed values, so key order and spacing do not count.
    EXPECT_EQ(relayed, direct) << answer->body;
  }
  const auto whole = client.Post("/json", R"({"get":null})", "application/json");
  ASSERT_TRUE(whole);
  EXPECT_EQ(nlohmann::json::parse(whole->body, nullptr, false)["get"]["processorname"],
            "VORNIX.ZQ Stand-in");
}

// Writes through the relay and reads back from the instance's own port, so an echo from the relay
// alone would not pass.
TEST_F(WebRelayEndToEndTest, SetThroughTheRelayChangesTheInstance) {
  httplib::Client client("127.0.0.1", httpPort_);
  configureClient(client);
  const auto answer = client.Post("/json", R"({"set":{"in":{"gain":-30}}})", "application/json");
  ASSERT_TRUE(answer) << httplib::to_string(answer.error());
  EXPECT_EQ(answer->body, R"({"set":{"in":{"gain":-30}}})");
  EXPECT_EQ(askInstance(R"({"get":{"in":{"gain":null}}})"), R"({"get":{"in":{"gain":-30}}})");

  // A refused value reaches the browser as the instance's error and changes nothing.
  const auto refused =
      client.Post("/json", R"({"set":{"in":{"gain":"loud"}}})", "application/json");
  ASSERT_TRUE(refused);
  EXPECT_TRUE(nlohmann::json::parse(refused->body, nullptr, false).contains("error"))
      << refused->body;
  // Still -30 from the first request: the text value was not stored.
  EXPECT_EQ(askInstance(R"({"get":{"in":{"gain":null}}})"), R"({"get":{"in":{"gain":-30}}})");
}

// The relay serves the page of the instance: the same POST /json rule holds
// on both its ports, and the page's own same-origin JSON requests go through.
TEST_F(WebRelayEndToEndTest, CrossSitePostIsRefusedOnBothPortsAndTheOwnOriginIsServed) {
  httplib::Client plain("127.0.0.1", httpPort_);
  configureClient(plain);
  httplib::SSLClient secure("127.0.0.1", httpsPort_);
  configureClient(secure);
  secure.set_ca_cert_path(certificate_->certificatePath().string());
  secure.enable_server_certificate_verification(true);
  // Read rather than assumed, so the test does not depend on the instance's initial gain.
  const std::string before = askInstance(R"({"get":{"in":{"gain":null}}})");

  const httplib::Headers foreign{{"Origin", "https://attacker.example"}};
  // A browser may send text/plain to another site without a preflight request, so the refusal has
  // to happen where the request arrives.
  const auto plainRefused = plain.Post("/json", foreign, R"({"set":{"in":{"gain":-13}}})", "text/plain");
  const auto secureRefused = secure.Post("/json", foreign, R"({"set":{"in":{"gain":-13}}})", "text/plain");
  // A 403 is still a complete answer; the result is false when the transfer itself failed.
  ASSERT_TRUE(plainRefused) << httplib::to_string(plainRefused.error());
  ASSERT_TRUE(secureRefused) << httplib::to_string(secureRefused.error());
  EXPECT_EQ(plainRefused->status, 403);
  EXPECT_EQ(secureRefused->status, 403);
  EXPECT_EQ(askInstance(R"({"get":{"in":{"gain":null}}})"), before) << "a refused request changed a setting";

  const auto plainOwn = plain.Post("/json", {{"Origin", "http://127.0.0.1:" + std::to_string(httpPort_)}},
                                   R"({"set":{"in":{"gain":-7}}})", "application/json");
  ASSERT_TRUE(plainOwn);
  EXPECT_EQ(plainOwn->body, R"({"set":{"in":{"gain":-7}}})");
  // -8 differs from the -7 written over HTTP, so the final read proves that this later write
  // reached the instance.
  const auto secureOwn = secure.Post("/json", {{"Origin", "https://127.0.0.1:" + std::to_string(httpsPort_)}},
                                     R"({"set":{"in":{"gain":-8}}})", "application/json");
  ASSERT_TRUE(secureOwn);
  EXPECT_EQ(secureOwn->body, R"({"set":{"in":{"gain":-8}}})");
  EXPECT_EQ(askInstance(R"({"get":{"in":{"gain":null}}})"), R"({"get":{"in":{"gain":-8}}})");
}

TEST_F(WebRelayEndToEndTest, PageAndJsonOverHttps) {
  httplib::SSLClient client("127.0.0.1", httpsPort_);
  configureClient(client);
  client.set_ca_cert_path(certificate_->certificatePath().string());
  client.enable_server_certificate_verification(true);
  const auto page = client.Get("/");
  ASSERT_TRUE(page) << httplib::to_string(page.error());
  EXPECT_EQ(page->status, 200);

  const auto answer =
      client.Post("/json", R"({"get":{"presetinfo":{"name":null}}})", "application/json");
  ASSERT_TRUE(answer) << httplib::to_string(answer.error());
  EXPECT_EQ(answer->body, askInstance(R"({"get":{"presetinfo":{"name":null}}})"));
}

TEST_F(WebRelayProgramTest, UnreachableInstanceGivesErrorAnswersAndTheRelayKeepsServing) {
  const int httpPort = freePort();
  const BoundSocket noInstance;  // bound, never listening: connections are refused
  auto relay = startRelay({"-i", "127.0.0.1", "-p", std::to_string(noInstance.port()), "-w",
                           std::to_string(httpPort), "-s", "0"});
  ASSERT_TRUE(waitUntilListening(httpPort, kStartTimeout));
  httplib::Client client("127.0.0.1", httpPort);
  configureClient(client);
  // Asked twice to see that a refused connection does not spoil the next request.
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    const auto answer = client.Post("/json", R"({"get":null})", "application/json");
    // The client gets an HTTP answer although the instance refused; the failure is told in the
    // JSON body.
    ASSERT_TRUE(answer) << httplib::to_string(answer.error());
    const auto body = nlohmann::json::parse(answer->body, nullptr, false);
    EXPECT_TRUE(body.is_object() && body.contains("error")) << answer->body;
  }
  const auto page = client.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(stopWithSigint(*relay), 0);
}

TEST_F(WebRelayProgramTest, LoginFromTheEnvironmentGuardsPageAndJson) {
  const int httpPort = freePort();
  const BoundSocket noInstance;
  const std::string secret = "relay-test-secret";
  // -vvvvv raises the level to 9, the highest the options reach, so the search for the secret at
  // the end covers the most talkative log.
  auto relay = startRelay({"-i", "127.0.0.1", "-p", std::to_string(noInstance.port()), "-w",
                           std::to_string(httpPort), "-s", "0", "-vvvvv"},
                          {"ADMIN_USER=operator", "ADMIN_SECRET=" + secret});
  ASSERT_TRUE(waitUntilListening(httpPort, kStartTimeout));
  // The right login gives 200 although no instance listens, since that failure travels in the
  // body. The other three cases must get 401 for the page and for /json alike.
  const struct {
    const char* name;
    const char* user;
    std::string secret;
    int expectedStatus;
  } cases[] = {
      {"no login", nullptr, "", 401},
      {"wrong secret", "operator", "guess", 401},
      {"wrong user", "admin", secret, 401},
      {"right login", "operator", secret, 200},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    // A new client for each case, so no login or connection carries over from the one before.
    httplib::Client client("127.0.0.1", httpPort);
    configureClient(client);
    if (testCase.user != nullptr) client.set_basic_auth(testCase.user, testCase.secret);
    const auto page = client.Get("/");
    ASSERT_TRUE(page) << httplib::to_string(page.error());
    EXPECT_EQ(page->status, testCase.expectedStatus);
    const auto answer = client.Post("/json", R"({"get":null})", "application/json");
    ASSERT_TRUE(answer) << httplib::to_string(answer.error());
    EXPECT_EQ(answer->status, testCase.expectedStatus);
  }
  EXPECT_EQ(stopWithSigint(*relay), 0);
  EXPECT_FALSE(contains(relay->standardError(), secret));
}

// Connections that each send one byte and stall, each reopened as soon as
// the server closes it, so that they keep every descriptor the server has.
class StallingCrowd {
 public:
  // Fills the slots before the thread starts. From then until the join the thread alone uses fds_,
  // which is why no lock guards it.
  StallingCrowd(int port, std::size_t size) : port_(port), fds_(size, -1) {
    for (int& fd : fds_) fd = open();
    thread_ = std::thread([this] { reopenClosed(); });
  }
  // The order matters: the flag lets the loop end, the join waits for its last reopening, and only
  // then are the descriptors closed. Closing earlier could hit a number that the thread was
  // replacing.
  ~StallingCrowd() {
    stopping_ = true;
    thread_.join();
    for (const int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }
  StallingCrowd(const StallingCrowd&) = delete;
  StallingCrowd& operator=(const StallingCrowd&) = delete;

 private:
  // Returns the descriptor even when the connection failed, and -1 when no socket could be made.
  // The one byte starts a request that is not continued; MSG_NOSIGNAL keeps a closed peer from
  // raising SIGPIPE.
  int open() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port_));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      ::send(fd, "P", 1, MSG_NOSIGNAL);
    }
    return fd;
  }

  void reopenClosed() {
    // Slot i here belongs to slot i of fds_. poll skips negative descriptors and reports 0 events
    // for them, so an empty slot is left as it is.
    std::vector<pollfd> polled(fds_.size());
    while (!stopping_) {
      for (std::size_t i = 0; i < fds_.size(); ++i) polled[i] = {fds_[i], POLLIN, 0};
      // Waits at most 20 ms, so the stop flag is seen soon even when nothing happens. Timeout and
      // error both lead back to the flag check.
      if (::poll(polled.data(), polled.size(), 20) <= 0) continue;
      for (std::size_t i = 0; i < fds_.size(); ++i) {
        // Nothing is read from the socket: data, a close and an error alike count as the end of
        // this connection, and a new one takes its slot at once.
        if (polled[i].revents == 0) continue;
        ::close(fds_[i]);
        fds_[i] = open();
      }
    }
  }

  const int port_;
  std::vector<int> fds_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// A crowd that keeps every descriptor the relay may open must not cut it off
// from its instance: the relay connects to the instance only for the first
// request, and that request is answered by the instance.
TEST_F(WebRelayProgramTest, CrowdHoldingEveryDescriptorDoesNotCutTheInstanceOff) {
#ifdef __SANITIZE_ADDRESS__
  // The sanitizers' runtime opens descriptors of its own (a pipe to probe
  // memory in its checks) and misreports once none are left.
  GTEST_SKIP() << "the sanitizer runtime needs descriptors that this test uses up";
#endif
  const int instancePort = freePort();
  // Started before the limit is lowered, so the instance keeps the usual number of descriptors.
  const auto instance = startInstance(instancePort);
  ASSERT_NE(instance, nullptr);
  const int httpPort = freePort();
  std::unique_ptr<ChildProcess> relay;
  {
    // The relay inherits the low limit; the test keeps its own.
    rlimit own{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
    rlimit low = own;
    // Lowers the soft limit alone. The hard limit stays, so the test may raise its own back
    // without privileges.
    low.rlim_cur = 40;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    relay = startRelay({"-i", "127.0.0.1", "-p", std::to_string(instancePort), "-w", std::to_string(httpPort),
                        "-s", "0"});
    // Restored before the crowd opens its 80 sockets, which would not fit under 40.
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
  }
  ASSERT_TRUE(waitUntilListening(httpPort, kStartTimeout)) << relay->standardError();
  {
    // 80 connections are twice the relay's limit of 40, so it runs out while clients are still
    // waiting.
    const StallingCrowd crowd(httpPort, 80);
    // Proof that the relay has run out; a request sent earlier might be answered while descriptors
    // were still free and show nothing.
    ASSERT_TRUE(relay->waitForError("cannot accept clients", kStartTimeout)) << relay->standardError();
    const std::string request = R"({"get":{"delay":null}})";
    httplib::Client client("127.0.0.1", httpPort);
    configureClient(client);
    const auto answer = client.Post("/json", request, "application/json");
    ASSERT_TRUE(answer) << httplib::to_string(answer.error());
    EXPECT_EQ(answer->status, 200);
    const auto direct = exchangeJsonLine(instancePort, request, 3s);
    ASSERT_TRUE(direct.has_value());
    EXPECT_EQ(answer->body, *direct);
  }
  EXPECT_EQ(stopWithSigint(*relay), 0);
  instance->sendSignal(SIGTERM);
}

}  // namespace
}  // namespace relay_test
