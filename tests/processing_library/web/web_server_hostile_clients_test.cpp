// The web server against clients that try to wear it out: request heads of
// any size or line count, slow clients that trickle bytes to hold request
// threads, stalled TLS handshakes, and cross-site POSTs to /json. Real HTTP
// and HTTPS on loopback; every client is bounded in time.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "web/web_server.h"
#include "raw_http_client.h"
#include "web_test_support.h"

namespace vornix::stub {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Builds a complete GET head from header lines given without their CRLF, which is added here. With
// no extra lines the head is 54 bytes (16 + 17 + 19, and 2 for the blank line) and has three lines
// before the blank one. The size and line-count cases below depend on both numbers.
std::string headWith(const std::vector<std::string>& headerLines) {
  std::string head = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  for (const auto& line : headerLines) head += line + "\r\n";
  return head + "\r\n";
}

// The index keeps every header name distinct. A line with index 0 and a one-byte value takes 15
// bytes with its CRLF, so 150 such lines come to about 2.5 kB and test the line count alone, while
// 40 lines with 500-byte values pass 20 kB with few lines.
std::vector<std::string> manyLines(int count, std::size_t valueBytes) {
  std::vector<std::string> lines;
  for (int i = 0; i < count; ++i) {
    lines.push_back("X-Filler-" + std::to_string(i) + ": " + std::string(valueBytes, 'v'));
  }
  return lines;
}

// Header lines (each well within httplib's line bound) that make headWith's
// head exactly `total` bytes long.
std::vector<std::string> fillerToHeadBytes(std::size_t total) {
  constexpr std::size_t kLineBytes = 4000;  // "X-Fill-n: ..." and its CRLF
  std::vector<std::string> lines;
  // The subtraction is unsigned, so `total` must not be below the 54 bytes of the empty head. If
  // it is more, it must leave at least 12 bytes, enough for a one-digit filler name and the CRLF.
  std::size_t left = total - headWith({}).size();
  while (left > 0) {
    const std::string name = "X-Fill-" + std::to_string(lines.size()) + ": ";
    // A full line is cut only when more than 100 bytes beyond a name and CRLF remain after it, so
    // the last line never gets a negative value length. For 16384 bytes, 16330 are left: four
    // lines of 4000 and one of 330, whose value is 330 - 10 - 2 = 318 bytes.
    const std::size_t line = left > kLineBytes + name.size() + 2 + 100 ? kLineBytes : left;
    lines.push_back(name + std::string(line - name.size() - 2, 'f'));
    left -= line;
  }
  return lines;
}

long procStatusKilobytes(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The colon keeps a field from matching a longer one that starts the same way. std::stol skips
    // the blanks before the number and stops at the unit after it.
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  // No such field, or no /proc to read: the caller has to tell this apart from a real size.
  return -1;
}

class HostileClientsTest : public ::testing::Test {
 protected:
  // The handler captures the fixture, so the server must not outlive it; tests hold the returned
  // pointer in a local, which goes first. The status is left to the caller to check, because
  // gtest's ASSERT macros cannot be used in a function that returns a value.
  std::unique_ptr<WebServer> start(WebServerPorts ports, WebRequestLimits limits = {}) {
    return std::make_unique<WebServer>(
        [this](const std::string& request) {
          ++requestsAnswered_;
          return "answer:" + request;
        },
        WebLoginCheck({}), ports, limits);
  }
  // Counts the calls that got through to the handler. Atomic because the handler may run on a
  // server thread while the test reads it.
  std::atomic<int> requestsAnswered_{0};
};

// ---------------------------------------------------------------- request heads

struct HeadCase {
  // Becomes part of the gtest name, so it must be unique within the suite and made of letters and
  // digits.
  const char* name;
  std::vector<std::string> headerLines;
  int status;
};

class RequestHeadBoundTest : public HostileClientsTest, public ::testing::WithParamInterface<HeadCase> {};

// The second client matters as much as the first: a refusal must not cost the server its ability
// to answer. Both heads ask for the connection to be closed, so the end of the answer is also the
// end of the stream.
TEST_P(RequestHeadBoundTest, HeadsBeyondTheBoundsAreRefusedAndTheServerGoesOn) {
  const int port = web_test::freePort();
  auto server = start({port, 0, false, false});
  ASSERT_EQ(server->status(), WebServer::kHttpListening);
  {
    RawClient client(port, 5s);
    ASSERT_TRUE(client.connected());
    client.send(headWith(GetParam().headerLines));
    EXPECT_EQ(statusOf(client.receiveAll()), GetParam().status);
  }
  RawClient after(port, 5s);
  after.send(headWith({}));
  EXPECT_EQ(statusOf(after.receiveAll()), 200) << "the next client is served as usual";
}

// The cases fix both bounds from each side. The request line, Host and Connection already make
// three lines, so 97 fillers give the permitted 100 and 98 give 101. In bytes, 16384 pass and
// 16385 do not. The 431 cases for bytes stay under 100 lines and those for lines stay far under
// 16384 bytes, so each shows one bound at work.
INSTANTIATE_TEST_SUITE_P(
    Cases, RequestHeadBoundTest,
    ::testing::Values(HeadCase{"NoExtraHeaders", {}, 200},
                      HeadCase{"FiftyHeaders", manyLines(50, 40), 200},
                      HeadCase{"OneLongHeaderWithinTheBound", {"X-Long: " + std::string(8000, 'a')}, 200},
                      HeadCase{"OneHeaderOverTheByteBound", {"X-Long: " + std::string(20000, 'a')}, 431},
                      HeadCase{"ManyHeadersOverTheByteBound", manyLines(40, 500), 431},
                      HeadCase{"TooManyShortHeaders", manyLines(150, 1), 431},
                      HeadCase{"HeadOfExactly16384Bytes", fillerToHeadBytes(16384), 200},
                      HeadCase{"HeadOf16385Bytes", fillerToHeadBytes(16385), 431},
                      HeadCase{"HundredLinesAreTheMost", manyLines(97, 1), 200},
                      HeadCase{"HundredAndOneLinesAreTooMany", manyLines(98, 1), 431}),
    [](const auto& info) { return std::string(info.param.name); });

// Client and server share this process, so the growth measured here includes the client's own 64
// KiB chunk. The limit of 10 MiB leaves room for that and for ordinary allocations, yet is far
// below the 64 MiB on offer.
TEST_F(HostileClientsTest, HugeHeaderLineIsRefusedWithoutBeingHeldInMemory) {
  const int port = web_test::freePort();
  auto server = start({port, 0, false, false});
  ASSERT_EQ(server->status(), WebServer::kHttpListening);
  // Resets the peak resident size so that it shows only what comes next.
  std::ofstream("/proc/self/clear_refs") << "5";
  const long residentBefore = procStatusKilobytes("VmRSS");
  // Also catches the -1 that stands for an unreadable field, which would make the growth below
  // meaningless.
  ASSERT_GT(residentBefore, 0);

  constexpr std::size_t kHeaderBytes = 64 * 1024 * 1024;
  const std::string chunk(64 * 1024, 'a');
  // Counts only chunks whose send succeeded; a failed send ends the loop and is the expected
  // outcome.
  std::size_t sent = 0;
  {
    RawClient client(port, 5s);
    ASSERT_TRUE(client.connected());
    // The header line is left open, with no CRLF, so everything sent afterwards belongs to this
    // one line.
    client.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Huge: ");
    while (sent < kHeaderBytes && client.send(chunk)) sent += chunk.size();
  }
  // Read after the client is gone, which loses nothing: the peak stays at its highest value even
  // when the memory has been given back.
  const long peakGrowth = procStatusKilobytes("VmHWM") - residentBefore;
  EXPECT_LT(sent, kHeaderBytes) << "the server must stop reading long before the end";
  EXPECT_LT(peakGrowth, 10 * 1024) << "kB of peak resident growth";

  RawClient after(port, 5s);
  after.send(headWith({}));
  EXPECT_EQ(statusOf(after.receiveAll()), 200);
}

// ---------------------------------------------------------------- slow clients

struct SlowCase {
  const char* name;
  bool secure;
  std::string opening;  // what a slow client sends at once; then one byte at a time
  std::string trickle;
};

class SlowClientTest : public HostileClientsTest, public ::testing::WithParamInterface<SlowCase> {
 protected:
  // The certificate paths go into the environment here because the tests create the server
  // afterwards. Plain HTTP cases leave both variables alone.
  void SetUp() override {
    port_ = web_test::freePort();
    if (GetParam().secure) {
      certificate_.emplace("SSL_CERTIFICATE_PATH", certificateFiles_.certificatePath.string());
      key_.emplace("SSL_PRIVATE_PATH", certificateFiles_.keyPath.string());
    }
  }
  // The first port is for HTTP and the second for HTTPS; 0 leaves that listener out.
  // listeningBit() must follow the same choice, since the tests compare the whole status with it.
  WebServerPorts ports() const {
    return GetParam().secure ? WebServerPorts{0, port_, false, false} : WebServerPorts{port_, 0, false, false};
  }
  int listeningBit() const { return GetParam().secure ? WebServer::kHttpsListening : WebServer::kHttpListening; }

  // One normal request; its duration, or nullopt when it failed.
  std::optional<std::chrono::milliseconds> timedNormalRequest() const {
    // The clock starts before the client exists, so the time includes connecting and, for HTTPS,
    // the handshake. That is where a server with no free thread would keep a client waiting.
    const auto started = Clock::now();
    std::optional<httplib::Result> result;
    if (GetParam().secure) {
      httplib::SSLClient client("127.0.0.1", port_);
      // The test certificate is self-signed, so verification would fail on every request.
      client.enable_server_certificate_verification(false);
      client.set_connection_timeout(5s);
      client.set_read_timeout(5s);
      result.emplace(client.Post("/json", R"({"get":null})", "application/json"));
    } else {
      httplib::Client client("127.0.0.1", port_);
      client.set_connection_timeout(5s);
      client.set_read_timeout(5s);
      result.emplace(client.Post("/json", R"({"get":null})", "application/json"));
    }
    // A request that got no response leaves the inner Result false, and its status may only be
    // read after that check.
    if (!*result || (*result)->status != 200) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
  }

  // The order of these members counts: the directory must exist before the certificate files are
  // written into it, and members are destroyed in reverse.
  web_test::TempDir directory_;
  web_test::SelfSignedCertificate certificateFiles_{directory_.path()};
  std::optional<web_test::ScopedEnv> certificate_;
  std::optional<web_test::ScopedEnv> key_;
  int port_ = 0;
};

TEST_P(SlowClientTest, FortySlowClientsDoNotKeepANormalClientWaiting) {
  auto server = start(ports());
  ASSERT_EQ(server->status(), listeningBit());

  constexpr int kSlowClients = 40;
  // Declared before the trickler thread, which uses these clients by reference: the thread is
  // destroyed first, and a jthread's destructor asks it to stop and joins it.
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < kSlowClients; ++i) {
    slow.push_back(std::make_unique<RawClient>(port_, 2s));
    ASSERT_TRUE(slow.back()->connected());
    slow.back()->send(GetParam().opening);
  }
  // A few bytes every 3 s from each: a read timeout that restarts with every
  // byte would never end these requests.
  const std::jthread trickler([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      // The 3 s pause is cut into 30 naps of 100 ms so that a stop request is noticed quickly and
      // the test need not wait out the pause.
      for (int waited = 0; waited < 30 && !stop.stop_requested(); ++waited) std::this_thread::sleep_for(100ms);
      for (auto& client : slow) client->send(GetParam().trickle);
    }
  });

  // Three measurements, about 1.2 s apart, so that one lucky request at the start does not decide
  // the result.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const auto took = timedNormalRequest();
    ASSERT_TRUE(took.has_value()) << "the normal client was not answered";
    EXPECT_LT(took->count(), 1000) << "ms for a normal request next to " << kSlowClients << " slow clients";
    std::this_thread::sleep_for(1200ms);
  }
}

TEST_P(SlowClientTest, TricklingBytesDoNotExtendTheRequestDeadline) {
  auto server = start(ports(), WebRequestLimits{1000ms, 128});
  ASSERT_EQ(server->status(), listeningBit());
  RawClient client(port_, 200ms);
  ASSERT_TRUE(client.connected());
  client.send(GetParam().opening);
  // Taken after connecting and sending the opening, so it runs slightly behind a deadline that
  // counts from the connection; the lower limit of 700 ms allows for this.
  const auto started = Clock::now();
  bool closed = false;
  // Each pass sends one piece and then waits up to 200 ms for the close. With a 1 s deadline the
  // loop ends after about five or six passes; a timeout renewed by each byte would run it to 5 s.
  while (!closed && Clock::now() - started < 5s) {
    client.send(GetParam().trickle);
    closed = client.closedByServer();  // waits up to 200 ms
  }
  ASSERT_TRUE(closed) << "a client sending a byte every 200 ms was kept for 5 s";
  const auto held = Clock::now() - started;
  // A close well before the deadline would mean that the opening itself was refused, and the case
  // would say nothing about slow clients.
  EXPECT_GE(held, 700ms);
  EXPECT_LT(held, 2500ms) << "the 1 s deadline counts from the connection, not from the last byte";
}

// Each case stalls at a different stage: an unfinished header line, a body of 60000 bytes arriving
// one at a time, and a handshake. The handshake opening is given its length, 5, because its last
// byte is zero and would otherwise be dropped as a string terminator.
INSTANTIATE_TEST_SUITE_P(
    Cases, SlowClientTest,
    ::testing::Values(SlowCase{"HttpHead", false, "POST /json HTTP/1.1\r\nHost: 127.0.0.1\r\n", "X"},
                      SlowCase{"HttpBody", false,
                               "POST /json HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                               "Content-Length: 60000\r\n\r\n",
                               " "},
                      // A TLS record header announcing a ClientHello that never comes whole.
                      SlowCase{"HttpsHandshake", true, std::string("\x16\x03\x01\x02\x00", 5), std::string(1, '\x01')}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- POST /json rule

struct PostCase {
  const char* name;
  // With nullopt the header is left out altogether, which is not the same as sending it empty.
  std::optional<std::string> contentType;
  std::optional<std::string> origin;  // "{self}" stands for this server's own origin
  int status;
};

class JsonPostRuleTest : public HostileClientsTest, public ::testing::WithParamInterface<PostCase> {};

TEST_P(JsonPostRuleTest, OnlySameOriginJsonReachesTheEndpoint) {
  const int port = web_test::freePort();
  auto server = start({port, 0, false, false});
  const std::string self = "http://127.0.0.1:" + std::to_string(port);
  std::string request = "POST /json HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n";
  if (GetParam().contentType) request += "Content-Type: " + *GetParam().contentType + "\r\n";
  if (GetParam().origin) {
    // The port is chosen at run time, so the table cannot spell out the server's own origin. Other
    // values are sent exactly as written.
    request += "Origin: " + (*GetParam().origin == "{self}" ? self : *GetParam().origin) + "\r\n";
  }
  const std::string body = R"({"set":{"in":{"gain":-13}}})";
  request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;

  RawClient client(port, 5s);
  ASSERT_TRUE(client.connected());
  client.send(request);
  const std::string answer = client.receiveAll();
  EXPECT_EQ(statusOf(answer), GetParam().status);
  if (GetParam().status == 200) {
    EXPECT_NE(answer.find("answer:" + body), std::string::npos);
    EXPECT_EQ(requestsAnswered_.load(), 1);
  } else {
    // A refusal must carry a JSON error body, and the counter shows that it was made before the
    // handler ran.
    EXPECT_NE(answer.find(R"({"error":)"), std::string::npos) << answer;
    EXPECT_EQ(requestsAnswered_.load(), 0) << "a refused request reached the endpoint";
  }
}

// A refused request's body is never read as a request of its own, and the
// answer reaches the client even though the server did not want the body.
TEST_F(HostileClientsTest, BodyOfARefusedPostIsNeverTakenForTheNextRequest) {
  const int port = web_test::freePort();
  auto server = start({port, 0, false, false});
  // A complete, valid request that would be answered with 200 if the server read it from the
  // connection. The outer request announces exactly its size, and is refused for its content type.
  const std::string smuggled = "POST /json HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                               "Content-Length: 2\r\n\r\n{}";
  RawClient client(port, 2s);
  ASSERT_TRUE(client.connected());
  client.send("POST /json HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\nContent-Length: " +
              std::to_string(smuggled.size()) + "\r\n\r\n" + smuggled);
  const std::string answer = client.receiveAll();
  EXPECT_EQ(statusOf(answer), 415);
  // The search starts at 1 to skip the status line of the first answer; a hit would be a second
  // answer.
  EXPECT_EQ(answer.find("HTTP/1.1", 1), std::string::npos) << answer;
  EXPECT_EQ(requestsAnswered_.load(), 0);
}

// The head buffer hands over bytes of the next request (pipelined on a kept
// connection) whole and in order.
TEST_F(HostileClientsTest, PipelinedRequestsOnAKeptConnectionAreEachAnswered) {
  const int port = web_test::freePort();
  auto server = start({port, 0, false, false});
  const std::string body = R"({"get":null})";
  RawClient client(port, 3s);
  ASSERT_TRUE(client.connected());
  // Both requests go out in one send, so the second may arrive together with the first one's body.
  // Only the second asks for a close: the first must leave the connection open.
  client.send("POST /json HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
              std::to_string(body.size()) + "\r\n\r\n" + body +
              "GET /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  const std::string answers = client.receiveAll();
  const auto second = answers.find("HTTP/1.1 ", 1);
  ASSERT_NE(second, std::string::npos) << answers;
  EXPECT_EQ(statusOf(answers), 200);
  // Looks only in front of the second status line, which proves that the answers come in the order
  // of the requests.
  EXPECT_NE(answers.substr(0, second).find("answer:" + body), std::string::npos);
  EXPECT_EQ(statusOf(answers.substr(second)), 200);
  EXPECT_NE(answers.find("<!DOCTYPE html>", second), std::string::npos);
}

// ---------------------------------------------------------------- Host rule

struct HostCase {
  const char* name;
  std::optional<std::string> host;  // "{port}" and "{machine}" are filled in; nullopt: no Host header
  bool withLogin;                   // the server wants a login, and the client gives it
  int status;
};

class HostRuleTest : public HostileClientsTest, public ::testing::WithParamInterface<HostCase> {};

// Without a login, a name pointed at this machine by another site (DNS
// rebinding) would make the site's pages same-origin with the server: only
// addresses, localhost and this machine's own names are taken.
TEST_P(HostRuleTest, WithoutALoginOnlyThisMachinesNamesMayPost) {
  const int port = web_test::freePort();
  // Built here and not with start(), which always sets up a server without a login.
  auto server = std::make_unique<WebServer>(
      [this](const std::string& request) {
        ++requestsAnswered_;
        return "answer:" + request;
      },
      WebLoginCheck(GetParam().withLogin ? WebLogin{"admin", "secret"} : WebLogin{}),
      WebServerPorts{port, 0, false, false});
  std::string request = "POST /json HTTP/1.1\r\nConnection: close\r\nContent-Type: application/json\r\n";
  if (GetParam().host) {
    std::string host = *GetParam().host;
    // The 6 here and the 9 below are the lengths of the placeholders, so "localhost:{port}" keeps
    // its name and gets the real port.
    if (const auto at = host.find("{port}"); at != std::string::npos) host.replace(at, 6, std::to_string(port));
    if (const auto at = host.find("{machine}"); at != std::string::npos) {
      // The array is zeroed and its last byte is withheld from gethostname, so the name is
      // terminated even if it was cut short.
      char name[256] = {};
      ::gethostname(name, sizeof(name) - 1);
      host.replace(at, 9, name);
    }
    request += "Host: " + host + "\r\n";
  }
  if (GetParam().withLogin) request += "Authorization: " + web_test::basicAuthorization("admin", "secret") + "\r\n";
  request += "Content-Length: 2\r\n\r\n{}";
  RawClient client(port, 5s);
  ASSERT_TRUE(client.connected());
  client.send(request);
  const std::string answer = client.receiveAll();
  EXPECT_EQ(statusOf(answer), GetParam().status) << answer;
  EXPECT_EQ(requestsAnswered_.load(), GetParam().status == 200 ? 1 : 0);
  // Several rules answer 403; the text makes sure that it was the Host rule.
  if (GetParam().status == 403) EXPECT_NE(answer.find("host name refused without a login"), std::string::npos);
}

// The subdomain cases begin with a permitted name, so a comparison of prefixes would let them in.
// The final case sends a foreign name with a valid login and expects 200, because the rule applies
// only without one.
INSTANTIATE_TEST_SUITE_P(
    Cases, HostRuleTest,
    ::testing::Values(HostCase{"Address", "127.0.0.1:{port}", false, 200},
                      HostCase{"AddressV6", "[::1]:{port}", false, 200},
                      HostCase{"Localhost", "localhost:{port}", false, 200},
                      HostCase{"MachineName", "{machine}:{port}", false, 200},
                      HostCase{"NoHost", std::nullopt, false, 200},
                      HostCase{"ForeignName", "evil.example:{port}", false, 403},
                      HostCase{"ForeignNameWithoutPort", "evil.example", false, 403},
                      HostCase{"ForeignNameWithFinalDot", "Evil.Example.:{port}", false, 403},
                      HostCase{"AddressAsASubdomain", "127.0.0.1.evil.example", false, 403},
                      HostCase{"LocalhostAsASubdomain", "localhost.evil.example:{port}", false, 403},
                      HostCase{"ForeignNameWithALogin", "evil.example:{port}", true, 200}),
    [](const auto& info) { return std::string(info.param.name); });

using Text = std::optional<std::string>;
// CrossSiteTextPlain breaks both rules and expects 403, so the origin is judged before the content
// type. The media type is compared whole, without regard to case or parameters: "Application/JSON;
// charset=utf-8" passes and "application/jsonx" does not. An origin must match in scheme, host and
// port, while a missing one is accepted.
INSTANTIATE_TEST_SUITE_P(
    Cases, JsonPostRuleTest,
    ::testing::Values(PostCase{"JsonWithoutOrigin", Text("application/json"), std::nullopt, 200},
                      PostCase{"JsonFromItsOwnPage", Text("application/json"), Text("{self}"), 200},
                      PostCase{"JsonWithCharsetAndOtherCase", Text("Application/JSON; charset=utf-8"),
                               Text("{self}"), 200},
                      PostCase{"CrossSiteTextPlain", Text("text/plain"), Text("http://attacker.example"), 403},
                      PostCase{"TextPlainWithoutOrigin", Text("text/plain;charset=UTF-8"), std::nullopt, 415},
                      PostCase{"FormFromItsOwnPage", Text("application/x-www-form-urlencoded"), Text("{self}"), 415},
                      PostCase{"MultipartForm", Text("multipart/form-data; boundary=x"), std::nullopt, 415},
                      PostCase{"NoContentType", std::nullopt, std::nullopt, 415},
                      PostCase{"JsonLookalike", Text("application/jsonx"), std::nullopt, 415},
                      PostCase{"CrossSiteJson", Text("application/json"), Text("http://attacker.example"), 403},
                      PostCase{"OtherPortOfThisHost", Text("application/json"), Text("http://127.0.0.1:1"), 403},
                      PostCase{"OtherScheme", Text("application/json"), Text("https://127.0.0.1"), 403},
                      PostCase{"OpaqueOrigin", Text("application/json"), Text("null"), 403},
                      PostCase{"OriginWithUserPart", Text("application/json"), Text("http://x@127.0.0.1"), 403}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vornix::stub
