// Requests that are valid HTTP but would make the server work or invite
// uploads for nothing: many byte ranges, `Expect: 100-continue` on a request
// that is refused anyway, bodies over the bound. Real HTTP on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "raw_http_client.h"
#include "web/web_page.h"
#include "web/web_server.h"
#include "web_test_support.h"

namespace vornix::stub {
namespace {

using namespace std::chrono_literals;

std::string bodyOf(const std::string& answer) {
  const auto headEnd = answer.find("\r\n\r\n");
  return headEnd == std::string::npos ? std::string() : answer.substr(headEnd + 4);
}

class EdgeRequestsTest : public ::testing::Test {
 protected:
  void start(WebLogin login = {}) {
    port_ = web_test::freePort();
    server_ = std::make_unique<WebServer>(
        [this](const std::string& request) {
          ++requestsAnswered_;
          return "answer:" + request;
        },
        WebLoginCheck(std::move(login)), WebServerPorts{port_, 0, false, false});
    ASSERT_EQ(server_->status(), WebServer::kHttpListening);
  }
  std::string self() const { return "127.0.0.1:" + std::to_string(port_); }

  int port_ = 0;
  std::atomic<int> requestsAnswered_{0};
  std::unique_ptr<WebServer> server_;
};

// ---------------------------------------------------------------- ranges

std::string ranges(int count) {
  std::string value = "bytes=0-";
  for (int i = 1; i < count; ++i) value += ",0-";
  return value;
}

struct RangeCase {
  const char* name;
  std::string requestLine;
  std::string range;
  bool withLogin;  // the server wants a login the client does not give
  int status;
};

class RangeTest : public EdgeRequestsTest, public ::testing::WithParamInterface<RangeCase> {};

TEST_P(RangeTest, AnswersAreWholeWhateverRangesAreAsked) {
  start(GetParam().withLogin ? WebLogin{"admin", "secret"} : WebLogin{});
  const std::string body = R"({"get":null})";
  RawClient client(port_, 5s);
  ASSERT_TRUE(client.connected());
  client.send(GetParam().requestLine + "\r\nHost: " + self() + "\r\nConnection: close\r\nRange: " + GetParam().range +
              "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
              body);
  const std::string answer = client.receiveAll();
  EXPECT_EQ(statusOf(answer), GetParam().status) << answer.substr(0, 200);
  EXPECT_EQ(answer.find("Content-Range"), std::string::npos);
  EXPECT_EQ(answer.find("multipart/byteranges"), std::string::npos);
  if (GetParam().requestLine.starts_with("GET")) {
    EXPECT_EQ(bodyOf(answer), std::string(webPageHtml())) << "the page once, whole";
  } else {
    EXPECT_LT(answer.size(), 1024u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RangeTest,
    ::testing::Values(RangeCase{"PageWith2700Ranges", "GET / HTTP/1.1", ranges(2700), false, 200},
                      RangeCase{"PageWithOneRange", "GET /index.html HTTP/1.1", "bytes=10-20", false, 200},
                      RangeCase{"PageWithAMalformedRange", "GET / HTTP/1.1", "bytes=z-", false, 200},
                      RangeCase{"JsonWith2700Ranges", "POST /json HTTP/1.1", ranges(2700), false, 200},
                      RangeCase{"LoginRefusalWith2700Ranges", "POST /json HTTP/1.1", ranges(2700), true, 401}),
    [](const auto& info) { return std::string(info.param.name); });

// The header name's case must not let a range through either.
TEST_F(EdgeRequestsTest, RangeHeaderIsIgnoredWhateverTheCaseOfItsName) {
  start();
  for (const char* name : {"range", "RANGE", "rAnGe"}) {
    SCOPED_TRACE(name);
    RawClient client(port_, 5s);
    ASSERT_TRUE(client.connected());
    client.send("GET / HTTP/1.1\r\nHost: " + self() + "\r\nConnection: close\r\n" + name + ": " + ranges(100) +
                "\r\n\r\n");
    const std::string answer = client.receiveAll();
    EXPECT_EQ(statusOf(answer), 200);
    EXPECT_EQ(bodyOf(answer), std::string(webPageHtml()));
  }
}

// ---------------------------------------------------------------- Expect: 100-continue

struct ExpectCase {
  const char* name;
  std::string contentType;
  std::optional<std::string> origin;  // "{self}" stands for this server's own origin
  bool withLogin;                     // the server wants a login the client does not give
  int status;
};

class ExpectContinueTest : public EdgeRequestsTest, public ::testing::WithParamInterface<ExpectCase> {};

TEST_P(ExpectContinueTest, OnlyAnAcceptableRequestIsInvitedToSendItsBody) {
  start(GetParam().withLogin ? WebLogin{"admin", "secret"} : WebLogin{});
  const std::string body = R"({"set":{"in":{"gain":-13}}})";
  std::string head = "POST /json HTTP/1.1\r\nHost: " + self() + "\r\nConnection: close\r\nExpect: 100-continue\r\n" +
                     "Content-Type: " + GetParam().contentType + "\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\n";
  if (GetParam().origin) {
    head += "Origin: " + (*GetParam().origin == "{self}" ? "http://" + self() : *GetParam().origin) + "\r\n";
  }
  RawClient client(port_, 2s);
  ASSERT_TRUE(client.connected());
  client.send(head + "\r\n");

  const std::string first = client.receiveSome();
  if (GetParam().status != 200) {
    // The refusal comes at once, with no invitation before it.
    EXPECT_EQ(statusOf(first), GetParam().status) << first;
    EXPECT_EQ(first.find("100 Continue"), std::string::npos) << first;
    EXPECT_EQ(requestsAnswered_.load(), 0);
    return;
  }
  EXPECT_EQ(first, "HTTP/1.1 100 Continue\r\n\r\n");
  client.send(body);
  const std::string answer = client.receiveAll();
  EXPECT_EQ(statusOf(answer), 200) << answer;
  EXPECT_EQ(bodyOf(answer), "answer:" + body);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExpectContinueTest,
    ::testing::Values(ExpectCase{"Acceptable", "application/json", std::string("{self}"), false, 200},
                      ExpectCase{"NotJson", "text/plain", std::nullopt, false, 415},
                      ExpectCase{"CrossSite", "application/json", std::string("http://attacker.example"), false, 403},
                      ExpectCase{"NoLogin", "application/json", std::nullopt, true, 401}),
    [](const auto& info) { return std::string(info.param.name); });


// ---------------------------------------------------------------- bodies over the bound

// An announced body over the bound is refused from its head, whether or not
// the client waits for leave to send it: nothing of it is read.
class OversizedBodyTest : public EdgeRequestsTest, public ::testing::WithParamInterface<bool> {};

TEST_P(OversizedBodyTest, IsRefusedBeforeItIsSent) {
  start();
  RawClient client(port_, 3s);
  ASSERT_TRUE(client.connected());
  client.send("POST /json HTTP/1.1\r\nHost: " + self() + "\r\n" + (GetParam() ? "Expect: 100-continue\r\n" : "") +
              "Content-Type: application/json\r\nContent-Length: 100000000\r\n\r\n");
  const std::string first = client.receiveSome();
  EXPECT_EQ(statusOf(first), 413) << first;
  EXPECT_EQ(first.find("100 Continue"), std::string::npos) << first;
  EXPECT_EQ(requestsAnswered_.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, OversizedBodyTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "WithExpect" : "WithoutExpect"; });

// A length too large to add up must not make what follows the head pass for
// the next request on the connection.
TEST_F(EdgeRequestsTest, HugeLengthDoesNotLetItsBodyPassForARequest) {
  start();
  RawClient client(port_, 3s);
  ASSERT_TRUE(client.connected());
  client.send("POST /json HTTP/1.1\r\nHost: " + self() +
              "\r\nContent-Type: application/json\r\nContent-Length: 18446744073709551615\r\n\r\n"
              "GET /nothing-here HTTP/1.1\r\nHost: " + self() + "\r\nConnection: close\r\n\r\n");
  const std::string answer = client.receiveAll();
  EXPECT_EQ(statusOf(answer), 413) << answer;
  EXPECT_EQ(answer.find("404"), std::string::npos) << answer;
}

// A chunked body announces no length: it is cut off past the bound instead
// of being taken into memory for as long as the client sends.
TEST_F(EdgeRequestsTest, ChunkedBodyIsCutOffPastTheBound) {
  start();
  RawClient client(port_, 3s);
  ASSERT_TRUE(client.connected());
  client.send("POST /json HTTP/1.1\r\nHost: " + self() +
              "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n");
  const std::string chunk = "100000\r\n" + std::string(0x100000, ' ') + "\r\n";  // 1 MiB
  int mebibytesSent = 0;
  while (mebibytesSent < 256 && client.send(chunk)) ++mebibytesSent;
  client.send("0\r\n\r\n");
  const std::string answer = client.receiveSome();
  // Socket buffers on loopback hold a few MiB of what the server left unread.
  EXPECT_LT(mebibytesSent, 64);
  EXPECT_EQ(statusOf(answer), 400) << answer.substr(0, 200);
  EXPECT_EQ(requestsAnswered_.load(), 0);
}

// A POST that announces no body has none: it is answered at once, not after
// the server has waited for the client to close.
TEST_F(EdgeRequestsTest, PostWithoutLengthHasNoBody) {
  start();
  RawClient client(port_, 3s);
  ASSERT_TRUE(client.connected());
  client.send("POST /json HTTP/1.1\r\nHost: " + self() +
              "\r\nConnection: close\r\nContent-Type: application/json\r\n\r\n");
  const std::string answer = client.receiveAll();
  EXPECT_EQ(statusOf(answer), 200) << answer;
  EXPECT_EQ(bodyOf(answer), "answer:");
}

}  // namespace
}  // namespace vornix::stub
