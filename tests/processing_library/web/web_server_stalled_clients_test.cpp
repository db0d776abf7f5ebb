// Clients that stall anywhere in their request hold no request thread: the
// server has one thread here, and a normal client is still answered while a
// crowd sits in every stage of a request, on HTTP and HTTPS. Framing the
// server refuses is answered at once, not at the deadline. Real sockets on
// loopback; the framing rules themselves are also tried byte by byte.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "raw_http_client.h"
#include "timed_post.h"
#include "web/request_framing.h"
#include "web/web_server.h"
#include "web_test_support.h"

namespace vornix::stub {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Far longer than any test waits: a request thread held by a stalled client
// would keep the normal client waiting past its own timeout.
constexpr auto kLongDeadline = 30000ms;
constexpr auto kClientTimeout = 10s;
// More than the kernel's socket buffers take (4 MiB at most by default).
constexpr std::size_t kBigAnswerBytes = 6 * 1024 * 1024;

class WithCertificate : public ::testing::Test {
 protected:
  void useHttps() {
    certificate_.emplace("SSL_CERTIFICATE_PATH", certificateFiles_.certificatePath.string());
    key_.emplace("SSL_PRIVATE_PATH", certificateFiles_.keyPath.string());
  }
  std::unique_ptr<WebServer> start(bool secure, WebRequestLimits limits) {
    if (secure) useHttps();
    const WebServerPorts ports = secure ? WebServerPorts{0, port_, false, false} : WebServerPorts{port_, 0, false, false};
    return std::make_unique<WebServer>(
        [](const std::string& request) {
          // An answer far larger than socket buffers take from a client that does not read.
          return request == "big" ? std::string(kBigAnswerBytes, 'b') : "answer:" + request;
        },
        WebLoginCheck({}), ports, limits);
  }

  web_test::TempDir directory_;
  web_test::SelfSignedCertificate certificateFiles_{directory_.path()};
  std::optional<web_test::ScopedEnv> certificate_;
  std::optional<web_test::ScopedEnv> key_;
  int port_ = web_test::freePort();
};

// ---------------------------------------------------------------- stalled crowds

struct StallCase {
  const char* name;
  bool secure;
  bool tlsHandshake;    // complete the handshake before sending `sent`
  std::string sent;     // then stall
  bool readsAnswer;     // a complete kept-alive request: read its answer, then stay idle
};

class StalledCrowdTest : public WithCertificate, public ::testing::WithParamInterface<StallCase> {};

TEST_P(StalledCrowdTest, HoldsNoRequestThread) {
  const StallCase& stall = GetParam();
  auto server = start(stall.secure, WebRequestLimits{kLongDeadline, 1, 64});
  ASSERT_NE(server->status(), 0);
  // Slow readers are fewer: what they leave unread is kept for them, within
  // the port's budget.
  const int kStalled = stall.sent.ends_with("big") ? 2 : 20;
  std::vector<std::unique_ptr<RawClient>> plain;
  std::vector<std::unique_ptr<RawTlsClient>> secure;
  for (int i = 0; i < kStalled; ++i) {
    SCOPED_TRACE(i);
    if (stall.tlsHandshake) {
      secure.push_back(std::make_unique<RawTlsClient>(port_, 5s));
      ASSERT_TRUE(secure.back()->connected());
      ASSERT_TRUE(secure.back()->send(stall.sent));
    } else {
      plain.push_back(std::make_unique<RawClient>(port_, 5s));
      ASSERT_TRUE(plain.back()->connected());
      ASSERT_TRUE(plain.back()->send(stall.sent));
      if (stall.readsAnswer) {
        const std::string answer = plain.back()->receiveSome();
        ASSERT_EQ(statusOf(answer), 200) << answer;
      }
    }
  }
  EXPECT_TRUE(timedPost(port_, stall.secure, kClientTimeout).has_value()) << "the one request thread was held by a stalled client";
}

const std::string kHead = "POST /json HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, StalledCrowdTest,
    ::testing::Values(StallCase{"HttpOneByte", false, false, "P", false},
                      StallCase{"HttpHalfAHead", false, false, kHead, false},
                      StallCase{"HttpHeadThenPartOfTheBody", false, false, kHead + "Content-Length: 100\r\n\r\n{\"get\"",
                                false},
                      StallCase{"HttpKeptAliveAfterAnAnswer", false, false,
                                kHead + "Content-Length: 2\r\n\r\n{}", true},
                      StallCase{"HttpsPartOfAClientHello", true, false, std::string("\x16\x03\x01\x02\x00\x01", 6),
                                false},
                      StallCase{"HttpAnswerNotRead", false, false, kHead + "Content-Length: 3\r\n\r\nbig", false},
                      StallCase{"HttpsAnswerNotRead", true, true, kHead + "Content-Length: 3\r\n\r\nbig", false},
                      StallCase{"HttpsHalfAHead", true, true, kHead, false},
                      StallCase{"HttpsHeadThenPartOfTheBody", true, true,
                                kHead + "Content-Length: 100\r\n\r\n{\"get\"", false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- refused framing

struct FramingCase {
  const char* name;
  std::string request;
  int status;
};

class RefusedFramingTest : public WithCertificate, public ::testing::WithParamInterface<FramingCase> {};

// Answered and closed at once: a request the server will not read to its end
// must not wait for its deadline.
TEST_P(RefusedFramingTest, IsAnsweredAtOnceAndClosed) {
  auto server = start(false, WebRequestLimits{kLongDeadline, 4, 64});
  ASSERT_EQ(server->status(), WebServer::kHttpListening);
  RawClient client(port_, kClientTimeout);
  ASSERT_TRUE(client.connected());
  const auto started = Clock::now();
  client.send(GetParam().request);
  const std::string answer = client.receiveAll();
  EXPECT_EQ(statusOf(answer), GetParam().status) << answer;
  EXPECT_LT(Clock::now() - started, kClientTimeout) << "the connection was not closed after the answer";
}

const std::string kJsonPost = "POST /json HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedFramingTest,
    ::testing::Values(
        FramingCase{"ChunkedThenIdentity", kJsonPost + "Transfer-Encoding: chunked, identity\r\n\r\n2\r\n{}\r\n", 400},
        FramingCase{"GzipWithALength", kJsonPost + "Transfer-Encoding: gzip\r\nContent-Length: 2\r\n\r\n{}", 400},
        FramingCase{"ChunkedTwice", kJsonPost + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
        FramingCase{"ChunkedWithALength", kJsonPost + "Transfer-Encoding: chunked\r\nContent-Length: 7\r\n\r\n", 400},
        FramingCase{"LengthEndedByABareLf", kJsonPost + "Content-Length: 2\n\r\n{}", 400},
        FramingCase{"EveryLineEndedByABareLf", "POST /json HTTP/1.1\nHost: 127.0.0.1\nContent-Length: 2\n\n{}", 400},
        FramingCase{"RequestLineEndedByABareLf", "GET / HTTP/1.1\nHost: 127.0.0.1\r\n\r\n", 400},
        FramingCase{"BareCrInAValue", kJsonPost + "X-Note: a\rb\r\nContent-Length: 2\r\n\r\n{}", 400},
        FramingCase{"TwoDifferentLengths", kJsonPost + "Content-Length: 2\r\nContent-Length: 3\r\n\r\n{}", 400},
        FramingCase{"SignedLength", kJsonPost + "Content-Length: +2\r\n\r\n{}", 400},
        FramingCase{"SpaceBeforeTheColon", kJsonPost + "Content-Length : 2\r\n\r\n{}", 400},
        FramingCase{"FoldedLine", kJsonPost + "X-Note: a\r\n b\r\nContent-Length: 2\r\n\r\n{}", 400},
        FramingCase{"MalformedChunkSize", kJsonPost + "Transfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n", 400},
        // Taken: what the rules allow.
        FramingCase{"ChunkedInAnyCase",
                    kJsonPost + "Connection: close\r\nTransfer-Encoding: Chunked\r\n\r\n2;x=y\r\n{}\r\n0\r\n\r\n",
                    200},
        FramingCase{"TheSameLengthTwice",
                    kJsonPost + "Connection: close\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\n{}", 200}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- the rules byte by byte

struct ScanCase {
  const char* name;
  std::string bytes;
  RequestFraming::Outcome outcome;
  std::size_t requestBytes;  // when complete with a known end; 0 otherwise
};

std::string headOfBytes(std::size_t total) {
  const std::string start = "GET / HTTP/1.1\r\nX-Fill: ";
  return start + std::string(total - start.size() - 4, 'a') + "\r\n\r\n";
}

class RequestFramingTest : public ::testing::TestWithParam<ScanCase> {};

// Fed at once and fed one byte at a time (as a trickling client sends it),
// the outcome and the request's end are the same.
TEST_P(RequestFramingTest, SameOutcomeWhateverTheBytesArriveIn) {
  constexpr std::size_t kMaxBody = 64 * 1024;
  RequestFraming whole(kMaxBody);
  const auto atOnce = whole.update(GetParam().bytes);
  EXPECT_EQ(atOnce, GetParam().outcome);
  if (GetParam().requestBytes != 0) EXPECT_EQ(whole.requestBytes(), GetParam().requestBytes);

  RequestFraming trickled(kMaxBody);
  auto outcome = RequestFraming::Outcome::kIncomplete;
  for (std::size_t size = 1; size <= GetParam().bytes.size() && outcome == RequestFraming::Outcome::kIncomplete;
       ++size) {
    outcome = trickled.update(std::string_view(GetParam().bytes).substr(0, size));
  }
  EXPECT_EQ(outcome, atOnce);
  EXPECT_EQ(trickled.requestBytes(), whole.requestBytes());
}

using Outcome = RequestFraming::Outcome;
const std::string kChunked = "POST /json HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, RequestFramingTest,
    ::testing::Values(
        ScanCase{"HeadOfExactlyTheBound", headOfBytes(RequestFraming::kMaxHeadBytes), Outcome::kComplete,
                 RequestFraming::kMaxHeadBytes},
        ScanCase{"HeadOneByteOverTheBound", headOfBytes(RequestFraming::kMaxHeadBytes + 1), Outcome::kHeadTooLarge, 0},
        ScanCase{"HeadWithoutItsEnd", "GET / HTTP/1.1\r\nHost: x\r\n", Outcome::kIncomplete, 0},
        ScanCase{"BodyOfItsLength", "POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\nabcGET", Outcome::kComplete, 41},
        ScanCase{"BodyShortOfItsLength", "POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\nab", Outcome::kIncomplete, 0},
        ScanCase{"LengthOverTheBoundIsNotWaitedFor", "POST / HTTP/1.1\r\nContent-Length: 70000\r\n\r\n",
                 Outcome::kComplete, 0},
        ScanCase{"ChunksWithExtensionAndTrailer", kChunked + "3;a=b\r\nabc\r\n0\r\nT: 1\r\n\r\nNEXT",
                 Outcome::kComplete, kChunked.size() + 23},
        ScanCase{"ChunksWithoutTheirEnd", kChunked + "3\r\nabc\r\n", Outcome::kIncomplete, 0},
        ScanCase{"ChunkDataNotEndedByCrLf", kChunked + "1\r\nab\r\n", Outcome::kBadFraming, 0},
        ScanCase{"ChunkOverTheBoundIsCutOff", kChunked + "FFFFFFFFFF\r\n", Outcome::kComplete, 0},
        ScanCase{"BareLfInTheTrailer", kChunked + "0\r\nT: 1\n\r\n", Outcome::kBadFraming, 0},
        ScanCase{"EmptyLineBeforeTheRequestLine", "\r\nGET / HTTP/1.1\r\n\r\n", Outcome::kBadFraming, 0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vornix::stub
