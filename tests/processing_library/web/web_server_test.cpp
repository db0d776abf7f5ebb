// The web server class against a fake JSON endpoint, over real HTTP and HTTPS
// on loopback.
#include "web/web_server.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/library_log.h"
#include "web_test_support.h"

namespace vornix::stub {
namespace {

using namespace std::chrono_literals;
using web_test::LogCapture;
using web_test::ScopedEnv;

// Answers "answer:" + request and remembers every request.
struct FakeEndpoint {
  // The endpoint runs on the server's request threads while the test reads count() on its own
  // thread, so both sides take this mutex. Holding it and the list by shared_ptr lets a copied
  // endpoint outlive the fixture that made it.
  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<std::string>> requests = std::make_shared<std::vector<std::string>>();

  // The lambda copies the two pointers and does not capture this. Callables made from one
  // FakeEndpoint therefore all add to the same list, even when they serve different servers.
  JsonEndpoint endpoint() const {
    return [mutex = mutex, requests = requests](const std::string& request) {
      std::lock_guard lock(*mutex);
      // Recorded before the answer is returned, so a test that already has its answer can check
      // count() without waiting.
      requests->push_back(request);
      return "answer:" + request;
    };
  }
  size_t count() const {
    std::lock_guard lock(*mutex);
    return requests->size();
  }
};

class WebServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Captured lines are shared between tests. Clearing them before the callback is installed
    // keeps an earlier test's lines from satisfying this one's expectations.
    LogCapture::clear();
    setLogCallback(&LogCapture::logCallback);
    // Low enough that the kVerb line the login tests look for is captured too.
    setLogSeverity(kDebug);
  }
  // Runs after the test body's locals are gone, so a server declared there can still log into the
  // capture while it shuts down.
  void TearDown() override { setLogCallback(nullptr); }

  // Takes a new port on every call and overwrites httpPort_, so client() talks to the server
  // started last. The default login has an empty user, which leaves the server open to everyone.
  std::unique_ptr<WebServer> startHttp(WebLogin login = {}) {
    httpPort_ = web_test::freePort();
    return std::make_unique<WebServer>(fake_.endpoint(), WebLoginCheck(std::move(login)),
                                       WebServerPorts{httpPort_, 0, false, false});
  }
  // Builds a new client per call, so requests made through it share no connection. httpPort_ must
  // be set first, by startHttp() or by the test itself. The read timeout turns a server that never
  // answers into a failed result after 5 seconds.
  httplib::Client client() const {
    httplib::Client client("127.0.0.1", httpPort_);
    client.set_connection_timeout(2s);
    client.set_read_timeout(5s);
    return client;
  }

  FakeEndpoint fake_;
  int httpPort_ = 0;
};

TEST_F(WebServerTest, PageIsServedAndTalksJsonToSlashJson) {
  auto server = startHttp();
  ASSERT_EQ(server->status(), WebServer::kHttpListening);
  for (const char* path : {"/", "/index.html"}) {
    SCOPED_TRACE(path);
    auto result = client().Get(path);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 200);
    EXPECT_NE(result->get_header_value("Content-Type").find("text/html"), std::string::npos);
    // The page posts JSON to its own origin: what the POST /json rule lets through.
    for (const char* part : {"new URL(\"/json\", location.origin)", "fetch(jsonUrl",
                             "\"Content-Type\": \"application/json\"", "credentials: \"same-origin\"",
                             "processorname", "presetinfo",
                             "preset: { list: null }", "gain", "r128", "save"}) {
      // A plain text search in the page's source: rewording one of these script fragments means
      // updating this list, even when the page behaves the same.
      EXPECT_NE(result->body.find(part), std::string::npos) << part;
    }
    // This covers the whole body, so an absolute address in a mere comment or link text fails as
    // well.
    EXPECT_EQ(result->body.find("http://"), std::string::npos) << "the page must not load anything from outside";
    EXPECT_EQ(result->body.find("https://"), std::string::npos);
  }
  EXPECT_TRUE(LogCapture::anyAtLevelContains(kInfo, "Web server listening on HTTP port " + std::to_string(httpPort_)));
}

TEST_F(WebServerTest, JsonBodiesReachTheEndpointUnchangedAndAnswersComeBackExactly) {
  auto server = startHttp();
  const std::string bodies[] = {
      R"({"get":{"processorname":null}})",
      R"({"set":{"in":{"gain":-30}}})",
      R"({"preset":{"save":"Späti \"night\""}})",
      "not json at all",
      "",
      std::string(WebServer::kMaxRequestBytes, 'x'),  // the largest body still taken
  };
  for (const auto& body : bodies) {
    // Cut to 40 characters so that the largest body does not flood the failure output.
    SCOPED_TRACE(body.substr(0, 40));
    auto result = client().Post("/json", body, "application/json");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 200);
    EXPECT_EQ(result->get_header_value("Content-Type"), "application/json");
    // The fake's prefix shows that the answer came from the endpoint, and the rest shows that the
    // body arrived byte for byte. For the empty body the expected answer is just "answer:".
    EXPECT_EQ(result->body, "answer:" + body);
  }
  // Six bodies must give exactly six calls: none dropped, none delivered twice.
  EXPECT_EQ(fake_.count(), std::size(bodies));
}

TEST_F(WebServerTest, OversizedBodyIsRefusedWithoutReachingTheEndpoint) {
  auto server = startHttp();
  // One byte more than the largest body the previous test gets accepted, so the two tests together
  // pin the limit from both sides.
  auto result = client().Post("/json", std::string(WebServer::kMaxRequestBytes + 1, 'x'), "application/json");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 413);
  EXPECT_EQ(fake_.count(), 0u);
}

TEST_F(WebServerTest, UnknownPathsAndMethodsAreNotServed) {
  auto server = startHttp();
  auto missing = client().Get("/nothing-here");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  auto getJson = client().Get("/json");
  ASSERT_TRUE(getJson);
  // Any status but 200 will do here; the count below is what shows that a GET does not reach the
  // endpoint.
  EXPECT_NE(getJson->status, 200);
  EXPECT_EQ(fake_.count(), 0u);
}

TEST_F(WebServerTest, PortAlreadyInUseLeavesItsBitClear) {
  // Declared before the server, so the port stays taken for the server's whole lifetime.
  web_test::LoopbackSocket occupied(true);
  WebServer server(fake_.endpoint(), WebLoginCheck({}), WebServerPorts{occupied.port(), 0, false, false});
  EXPECT_EQ(server.status(), 0);
  EXPECT_TRUE(LogCapture::anyAtLevelContains(kError, "Web server failed to listen on HTTP port " +
                                                         std::to_string(occupied.port())));
}

TEST_F(WebServerTest, SecondServerOnTheSamePortDoesNotClaimToListen) {
  auto first = startHttp();
  ASSERT_EQ(first->status(), WebServer::kHttpListening);
  // The first server must still be alive here. Where both sockets set SO_REUSEPORT, a second bind
  // to the same port can succeed, and the two servers would then share the incoming connections.
  WebServer second(fake_.endpoint(), WebLoginCheck({}), WebServerPorts{httpPort_, 0, false, false});
  EXPECT_EQ(second.status(), 0);
}

TEST_F(WebServerTest, KeptClosedPortsAreNotBound) {
  const int port = web_test::freePort();
  // The port number is a real one; only the first flag keeps HTTP closed.
  WebServer server(fake_.endpoint(), WebLoginCheck({}), WebServerPorts{port, 0, true, false});
  EXPECT_EQ(server.status(), 0);
  httplib::Client probe("127.0.0.1", port);
  probe.set_connection_timeout(1s);
  // A result is false only when no response came at all. Even an error status would count as an
  // answer and fail this, so it checks the port itself and not just the status bit.
  EXPECT_FALSE(probe.Get("/"));
}

TEST_F(WebServerTest, StopClosesThePortAndIsQuickWithAnIdleKeptAliveConnection) {
  auto server = startHttp();
  httplib::Client keeper = client();
  // The answered request leaves its connection open and idle, and stop() must not sit waiting for
  // that connection to end.
  keeper.set_keep_alive(true);
  ASSERT_TRUE(keeper.Get("/"));

  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(server->stop(3000ms));
  // Tighter than the 3000 ms given to stop(), so a stop that succeeds only by using up nearly all
  // of its time still fails.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2500ms);
  EXPECT_EQ(server->status(), 0);
  EXPECT_TRUE(server->stop(100ms)) << "a second stop has nothing left to do";

  // A new client has to open a new connection, whereas keeper might still hold its old one.
  httplib::Client probe("127.0.0.1", httpPort_);
  probe.set_connection_timeout(1s);
  EXPECT_FALSE(probe.Get("/"));
}

TEST_F(WebServerTest, StopThatTimesOutLetsTheBusyRequestFinishInTheBackground) {
  auto token = std::make_shared<int>(0);
  // The token is moved into the endpoint lambda below, which leaves this weak pointer as the
  // test's only view of it. It expires once the last copy of the endpoint is destroyed.
  std::weak_ptr<int> tokenAlive = token;
  std::promise<void> entered;
  std::promise<void> release;
  // A shared_future can be copied, so the lambda stays copyable and holds its own handle to the
  // release signal.
  std::shared_future<void> released = release.get_future().share();
  httpPort_ = web_test::freePort();
  auto server = std::make_unique<WebServer>(
      [token = std::move(token), &entered, released](const std::string&) {
        // A promise can be set only once, so this endpoint supports exactly one request; a second
        // would throw here.
        entered.set_value();
        released.wait();
        return std::string("{}");
      },
      WebLoginCheck({}), WebServerPorts{httpPort_, 0, false, false});
  // Post blocks until the endpoint is released, so it needs its own thread. The client's 5 second
  // read timeout also limits how long the test may hold the request.
  std::thread slowRequest([this] {
    auto result = client().Post("/json", "{}", "application/json");
    EXPECT_TRUE(result);
  });
  // Without this wait, stop() could run before the request arrives and find nothing busy.
  ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready) << "the request never reached the endpoint";
  EXPECT_FALSE(server->stop(50ms));
  // The server is destroyed while its request is still blocked. The release comes only afterwards,
  // so a destructor that waited for the request would hang the test here.
  server.reset();
  release.set_value();
  slowRequest.join();
  // Everything the request threads used is released once they are done.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!tokenAlive.expired() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(tokenAlive.expired());
}

TEST_F(WebServerTest, EndpointExceptionBecomesAnErrorAnswer) {
  httpPort_ = web_test::freePort();
  // The exception is thrown on a request thread, where it has to become a 500 with a JSON error
  // instead of ending the process.
  WebServer server([](const std::string&) -> std::string { throw std::runtime_error("boom"); }, WebLoginCheck({}),
                   WebServerPorts{httpPort_, 0, false, false});
  auto result = client().Post("/json", "{}", "application/json");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 500);
  EXPECT_NE(result->body.find("\"error\""), std::string::npos);
}

// ---------------------------------------------------------------- HTTPS

class WebServerHttpsTest : public WebServerTest {
 protected:
  // Must stay above certificate_, which is built from its path. Members are destroyed in reverse
  // order, so the directory also goes last.
  web_test::TempDir directory_;
  web_test::SelfSignedCertificate certificate_{directory_.path()};
};

TEST_F(WebServerHttpsTest, ServesPageAndJsonOverHttpsWithTheConfiguredCertificate) {
  // Both variables are set before the server is constructed and, being declared earlier, outlive
  // it.
  ScopedEnv certificate("SSL_CERTIFICATE_PATH", certificate_.certificatePath.string());
  ScopedEnv key("SSL_PRIVATE_PATH", certificate_.keyPath.string());
  const int httpsPort = web_test::freePort();
  httpPort_ = web_test::freePort();
  WebServer server(fake_.endpoint(), WebLoginCheck({}), WebServerPorts{httpPort_, httpsPort, false, false});
  // status() is a bit mask; equality requires both bits and no others.
  ASSERT_EQ(server.status(), WebServer::kHttpListening | WebServer::kHttpsListening);

  httplib::SSLClient secure("127.0.0.1", httpsPort);
  secure.enable_server_certificate_verification(false);  // self-signed
  secure.set_connection_timeout(2s);
  auto page = secure.Get("/");
  ASSERT_TRUE(page) << httplib::to_string(page.error());
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("/json"), std::string::npos);
  auto answer = secure.Post("/json", R"({"get":null})", "application/json");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, R"(answer:{"get":null})");
  EXPECT_TRUE(LogCapture::anyAtLevelContains(kInfo, "Web server listening on HTTPS port " + std::to_string(httpsPort)));

  // Plain HTTP on the HTTPS port gets no page.
  httplib::Client plain("127.0.0.1", httpsPort);
  plain.set_connection_timeout(1s);
  plain.set_read_timeout(2s);
  auto wrong = plain.Get("/");
  // Either no response or an error status is acceptable, since how a TLS port reacts to plain text
  // is not fixed here.
  EXPECT_TRUE(!wrong || wrong->status != 200);
}

struct MissingCertificateCase {
  const char* name;
  bool setCertificate;
  bool setKey;
  // Only has an effect together with setKey, because the key variable is given no value at all
  // without it.
  bool breakKey;
  // The severity expected for the HTTPS line: a warning when a variable is missing, an error when
  // the key file cannot be used.
  int level;
};

class WebServerHttpsUnavailableTest : public WebServerHttpsTest,
                                      public ::testing::WithParamInterface<MissingCertificateCase> {};

TEST_P(WebServerHttpsUnavailableTest, HttpsStaysClosedAndHttpIsUnaffected) {
  const auto& param = GetParam();
  const auto brokenKey = directory_.path() / "broken.pem";
  if (param.breakKey) {
    // The file exists and can be read, so this case fails on the key's content and not on a
    // missing path.
    FILE* file = std::fopen(brokenKey.c_str(), "w");
    std::fputs("not a key\n", file);
    std::fclose(file);
  }
  ScopedEnv certificate("SSL_CERTIFICATE_PATH",
                        param.setCertificate ? std::optional(certificate_.certificatePath.string()) : std::nullopt);
  ScopedEnv key("SSL_PRIVATE_PATH", !param.setKey ? std::nullopt
                                                  : std::optional((param.breakKey ? brokenKey : certificate_.keyPath).string()));
  const int httpsPort = web_test::freePort();
  httpPort_ = web_test::freePort();
  WebServer server(fake_.endpoint(), WebLoginCheck({}), WebServerPorts{httpPort_, httpsPort, false, false});
  // Equality also proves that the HTTPS bit is clear.
  EXPECT_EQ(server.status(), WebServer::kHttpListening);
  EXPECT_TRUE(LogCapture::anyAtLevelContains(param.level, "HTTPS port " + std::to_string(httpsPort)));
  auto result = client().Post("/json", "{}", "application/json");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->body, "answer:{}");
}

// NoKey and NoCertificate each set one variable, showing that half a configuration is treated like
// none.
INSTANTIATE_TEST_SUITE_P(
    Cases, WebServerHttpsUnavailableTest,
    ::testing::Values(MissingCertificateCase{"NoVariables", false, false, false, kWarn},
                      MissingCertificateCase{"NoKey", true, false, false, kWarn},
                      MissingCertificateCase{"NoCertificate", false, true, false, kWarn},
                      MissingCertificateCase{"BrokenKey", true, true, true, kError}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- login

struct LoginCase {
  const char* name;
  WebLogin configured;
  // No value means that no Authorization header is sent, which differs from a pair with an empty
  // secret: that one does send a header.
  std::optional<std::pair<std::string, std::string>> offered;  // user, secret
  bool admitted;
};

class WebServerLoginTest : public WebServerTest, public ::testing::WithParamInterface<LoginCase> {};

TEST_P(WebServerLoginTest, EveryPageAndRequestNeedsTheLogin) {
  const auto& param = GetParam();
  auto server = startHttp(param.configured);
  httplib::Headers headers;
  if (param.offered) {
    headers.emplace("Authorization", web_test::basicAuthorization(param.offered->first, param.offered->second));
  }
  auto page = client().Get("/", headers);
  auto json = client().Post("/json", headers, R"({"get":null})", "application/json");
  ASSERT_TRUE(page);
  ASSERT_TRUE(json);
  if (param.admitted) {
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(json->status, 200);
    // Two requests were admitted, but only the POST reaches the endpoint; the page is served
    // without it.
    EXPECT_EQ(fake_.count(), 1u);
  } else {
    for (const auto* result : {&page.value(), &json.value()}) {
      EXPECT_EQ(result->status, 401);
      EXPECT_NE(result->get_header_value("WWW-Authenticate").find("Basic"), std::string::npos);
      // The real page contains this path, as the HTTPS test checks, so finding it here would mean
      // that page content leaked into the refusal.
      EXPECT_EQ(result->body.find("/json"), std::string::npos) << "no page before login";
    }
    EXPECT_EQ(fake_.count(), 0u);
    EXPECT_TRUE(LogCapture::anyAtLevelContains(kVerb, "Web login refused"));
    // A wrong login is a warning with the peer; a browser's first request,
    // which offers none, is not.
    EXPECT_EQ(LogCapture::anyAtLevelContains(kWarn, "Web login failed for a request from 127.0.0.1"),
              param.offered.has_value());
  }
  // An empty string is found in every line, so searching for an empty secret would always report a
  // leak.
  if (!param.configured.secret.empty()) {
    EXPECT_FALSE(LogCapture::anyContains(param.configured.secret)) << "a secret reached the log";
  }
  if (param.offered && !param.offered->second.empty()) {
    EXPECT_FALSE(LogCapture::anyContains(param.offered->second)) << "an offered secret reached the log";
  }
}

using Credentials = std::pair<std::string, std::string>;
// The wrong secrets are one character shorter and one longer than the right one, which catches a
// comparison that stops at the shorter length. With a:b:c the credentials read admin:a:b:c, so
// they must be split at the first colon only. A user without a secret admits nobody, while an
// empty user admits everybody.
INSTANTIATE_TEST_SUITE_P(
    Cases, WebServerLoginTest,
    ::testing::Values(
        LoginCase{"RightUserAndSecret", {"admin", "s3cr3t-Pass"}, Credentials{"admin", "s3cr3t-Pass"}, true},
        LoginCase{"SecretWithColon", {"admin", "a:b:c"}, Credentials{"admin", "a:b:c"}, true},
        LoginCase{"WrongSecret", {"admin", "s3cr3t-Pass"}, Credentials{"admin", "s3cr3t-Pas"}, false},
        LoginCase{"LongerWrongSecret", {"admin", "s3cr3t-Pass"}, Credentials{"admin", "s3cr3t-Pass!"}, false},
        LoginCase{"WrongUser", {"admin", "s3cr3t-Pass"}, Credentials{"root", "s3cr3t-Pass"}, false},
        LoginCase{"NoCredentials", {"admin", "s3cr3t-Pass"}, std::nullopt, false},
        LoginCase{"EmptySecretRefusesEmptyGuess", {"admin", ""}, Credentials{"admin", ""}, false},
        LoginCase{"EmptySecretRefusesAnyGuess", {"admin", ""}, Credentials{"admin", "anything"}, false},
        LoginCase{"NoUserIsOpen", {"", ""}, std::nullopt, true},
        LoginCase{"NoUserIgnoresCredentials", {"", "unused-secret"}, Credentials{"x", "y"}, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Guessing shows at the default level, without a line per guess.
TEST_F(WebServerTest, FailedLoginsAreWarnedAtMostOnceInTenSeconds) {
  auto server = startHttp({"admin", "s3cr3t"});
  httplib::Headers wrong{{"Authorization", web_test::basicAuthorization("admin", "guess")}};
  // The guesses run one after another and are expected to finish well inside the ten seconds, so
  // only the first may warn.
  for (int guess = 0; guess < 20; ++guess) {
    auto result = client().Post("/json", wrong, R"({"get":null})", "application/json");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 401);
  }
  // The lines are read directly because a count is needed, not just a match. Request threads may
  // still be logging, hence the lock.
  std::lock_guard lock(LogCapture::mutex());
  const auto warnings = std::count_if(LogCapture::lines().begin(), LogCapture::lines().end(), [](const auto& line) {
    return line.first == kWarn && line.second.find("Web login failed") != std::string::npos;
  });
  EXPECT_EQ(warnings, 1);
}

TEST(WebLoginCheckTest, MalformedAuthorizationHeadersAreRefused) {
  const WebLoginCheck check(WebLogin{"admin", "pw"});
  // The Bearer entry carries the same payload that is accepted below, so only its scheme is wrong;
  // another entry lacks just the final padding character. The last one tries a very long value.
  const std::string headers[] = {
      "", "Basic", "Basic ", "Bearer YWRtaW46cHc=", "Basic YWRtaW46cHc", "Basic !!!!", "Basic YWRtaW5wdw==",
      "Basic " + std::string(20000, 'A'),
  };
  for (const auto& header : headers) {
    SCOPED_TRACE(header.substr(0, 30));
    EXPECT_FALSE(check.admits(header));
  }
  EXPECT_TRUE(check.admits("Basic YWRtaW46cHc="));  // admin:pw
  EXPECT_TRUE(check.admits("basic YWRtaW46cHc="));  // the scheme name is not case sensitive
}

}  // namespace
}  // namespace vornix::stub
