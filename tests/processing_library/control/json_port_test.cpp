// The TCP JSON control port over real sockets on 127.0.0.1.
#include <gtest/gtest.h>

#include "control_test_support.h"

namespace control_test {
namespace {

// Drives the line-based JSON port of a library instance through real client sockets. The fixture
// starts the update loop on a free port and waits until it is ready, so a test can connect at
// once; TearDown expects the loop to end with 0. JsonPortLines reuses that fixture for a table of
// raw byte strings sent whole or in pieces. The bind test does without it, because the port must
// be taken before the loop starts.
class JsonPort : public ::testing::Test {
 protected:
  void SetUp() override {
    instance_ = makeInstance("");
    ASSERT_NE(instance_, nullptr);
    port_ = freePort();
    loop_ = std::make_unique<RunningLoop>(instance_.get(), port_);
    ASSERT_EQ(vornix_WaitUpdateThreadReady(instance_.get(), 5000), 0);
  }
  void TearDown() override {
    // TearDown also runs after a failed assertion in SetUp, when loop_ may still be empty.
    if (loop_) {
      EXPECT_EQ(loop_->stop(), 0);
    }
  }

  // Declared before loop_, so the loop is destroyed first and never outlives the instance it runs
  // on.
  InstancePtr instance_;
  int port_ = 0;
  std::unique_ptr<RunningLoop> loop_;
};

TEST_F(JsonPort, AnswersOneLinePerRequest) {
  LineClient client(port_);
  ASSERT_TRUE(client.connected());
  EXPECT_EQ(client.request(R"({"get":{"presetinfo":{"name":null}}})"),
            R"({"get":{"presetinfo":{"name":"Default"}}})");
  // Two requests in one packet, one with a CR LF ending: two answers in order.
  ASSERT_TRUE(client.send("{\"set\":{\"in\":{\"gain\":-30}}}\r\n{\"get\":{\"in\":null}}\n"));
  EXPECT_EQ(client.readLine(), R"({"set":{"in":{"gain":-30}}})");
  EXPECT_EQ(client.readLine(), R"({"get":{"in":{"gain":-30}}})");
  // A request split over two sends.
  ASSERT_TRUE(client.send("{\"get\":{\"delay\""));
  // The pause makes it likely that the server reads the first half alone and has to keep it until
  // the newline arrives.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(client.send(":null}}\n"));
  EXPECT_EQ(client.readLine(), R"({"get":{"delay":240}})");
}

TEST_F(JsonPort, GarbageGetsErrorLinesAndTheClientStays) {
  LineClient client(port_);
  EXPECT_EQ(client.request("garbage"), R"({"error":"bad JSON"})");
  // Bytes that are not valid UTF-8 get the same answer as plain text that is not JSON.
  EXPECT_EQ(client.request(std::string("\x01\xff\xfe", 3)), R"({"error":"bad JSON"})");
  EXPECT_EQ(client.request(R"({"get":{"processorname":null}})"),
            R"({"get":{"processorname":"VORNIX.ZQ Stand-in"}})");
}

TEST_F(JsonPort, SeveralClientsAtOnceEachWithItsOwnChanges) {
  LineClient first(port_);
  LineClient second(port_);
  LineClient third(port_);
  ASSERT_TRUE(first.connected() && second.connected() && third.connected());
  // Nothing has changed yet, so this empty answer is the baseline for what the second client sets
  // next.
  EXPECT_EQ(first.request(R"({"change":null})"), R"({"change":{}})");
  EXPECT_EQ(second.request(R"({"set":{"limiter":{"ceiling":-6}}})"), R"({"set":{"limiter":{"ceiling":-6}}})");
  EXPECT_EQ(first.request(R"({"change":null})"),
            R"({"change":{"presetinfo":{"modified":true},"limiter":{"ceiling":-6}}})");
  // Reporting a change uses it up for this client, so asking again gives an empty object.
  EXPECT_EQ(first.request(R"({"change":null})"), R"({"change":{}})");
  // The in-process side sees the same state.
  ClientPtr local(vornix_NewClient(instance_.get()));
  EXPECT_EQ(ask(local.get(), R"({"get":{"limiter":null}})"), R"({"get":{"limiter":{"ceiling":-6}}})");
  EXPECT_EQ(third.request(R"({"get":{"limiter":null}})"), R"({"get":{"limiter":{"ceiling":-6}}})");
}

TEST_F(JsonPort, ADisconnectingClientDoesNotDisturbOthers) {
  LineClient stays(port_);
  {
    LineClient leaves(port_);
    // Two requests are sent so that the server may still be answering when the socket is already
    // closed.
    ASSERT_TRUE(leaves.send("{\"get\":null}\n{\"get\":null}\n"));
    leaves.close();  // before reading its answers
  }
  EXPECT_EQ(stays.request(R"({"get":{"delay":null}})"), R"({"get":{"delay":240}})");
  LineClient later(port_);
  EXPECT_EQ(later.request(R"({"get":{"delay":null}})"), R"({"get":{"delay":240}})");
}

TEST_F(JsonPort, OverLongLineClosesThatClient) {
  LineClient flooder(port_);
  LineClient other(port_);
  // 70 KiB without a newline: the server has to give up on the length alone, as the end of the
  // line never comes.
  ASSERT_TRUE(flooder.send(std::string(70 * 1024, 'x')));
  EXPECT_TRUE(flooder.closedByPeer());
  EXPECT_EQ(other.request(R"({"get":{"delay":null}})"), R"({"get":{"delay":240}})");
}

// A valid request padded with spaces to exactly `bytes` bytes.
std::string paddedRequest(std::size_t bytes) {
  std::string line = R"({"get":{"delay":null}})";
  // The request itself is 22 bytes, so a limit of 65536 adds 65514 spaces, which JSON allows after
  // a value. A size below 22 would cut the request instead.
  line.resize(bytes, ' ');
  return line;
}

struct LineCase {
  const char* name;
  std::string bytes;      // sent as is, in pieces of `piece` bytes
  std::size_t piece;
  const char* answer;     // null: the server must close the connection unanswered
  // Failure messages show the case name instead of a dump of up to 76 KiB of line data.
  friend void PrintTo(const LineCase& c, std::ostream* out) { *out << c.name; }
};

class JsonPortLines : public JsonPort, public ::testing::WithParamInterface<LineCase> {};

TEST_P(JsonPortLines, LimitIsExactAndANulSpoilsTheLine) {
  const LineCase& line = GetParam();
  LineClient client(port_);
  ASSERT_TRUE(client.connected());
  // substr shortens the last piece: 65538 bytes in pieces of 5000 make 13 full ones and one of
  // 538.
  for (std::size_t sent = 0; sent < line.bytes.size(); sent += line.piece) {
    ASSERT_TRUE(client.send(line.bytes.substr(sent, line.piece)));
    // Only lines that are really split pause, which makes it likely that the pieces arrive in
    // separate reads.
    if (line.piece < line.bytes.size()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (line.answer == nullptr) {
    EXPECT_TRUE(client.closedByPeer());
  } else {
    EXPECT_EQ(client.readLine(), line.answer);
    // An error answer must leave the connection as usable as a good one does.
    EXPECT_EQ(client.request(R"({"get":{"delay":null}})"), R"({"get":{"delay":240}})");
  }
  LineClient other(port_);
  EXPECT_EQ(other.request(R"({"get":{"delay":null}})"), R"({"get":{"delay":240}})");
}

// The line ending does not count: 65536 bytes pass with either LF or CR LF after them, 65537 do
// not.
constexpr std::size_t kLimit = 64 * 1024;

// Every byte of a literal, NULs included, without the final one.
template <std::size_t N>
std::string bytesOf(const char (&text)[N]) {
  // Building the string from the pointer alone would stop at the first NUL and lose the part under
  // test.
  return std::string(text, N - 1);
}

// A piece size no smaller than the line sends it in one call, as kLimit + 1 does for 65536 bytes
// and a newline. DeepLine has 60008 bytes, below the limit, so its nesting and not its length
// decides the answer.
INSTANTIATE_TEST_SUITE_P(
    Lines, JsonPortLines,
    ::testing::Values(
        LineCase{"ExactlyTheLimit", paddedRequest(kLimit) + "\n", kLimit + 1, R"({"get":{"delay":240}})"},
        LineCase{"ExactlyTheLimitInPiecesWithReturn", paddedRequest(kLimit) + "\r\n", 5000,
                 R"({"get":{"delay":240}})"},
        LineCase{"OneByteOver", paddedRequest(kLimit + 1) + "\n", kLimit + 2, nullptr},
        LineCase{"OneByteOverInPieces", paddedRequest(kLimit + 1) + "\n", 5000, nullptr},
        LineCase{"WholeOverLongLineInOneSend", paddedRequest(76 * 1024) + "\n", 76 * 1024 + 1, nullptr},
        LineCase{"NulAfterAValidRequest", bytesOf("{\"get\":null}\0garbage\n"), 100,
                 R"({"error":"bad JSON"})"},
        LineCase{"NulInsideAText", bytesOf("{\"preset\":{\"save\":\"a\0b\"}}\n"), 100,
                 R"({"error":"bad JSON"})"},
        LineCase{"DeepLine", R"({"set":)" + std::string(60000, '[') + "\n", 60008,
                 R"({"error":"nested too deeply"})"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(JsonPort, LogsClientsAtVerb) {
  LogCollector log;
  vornix_SetLogSeverity(5);
  {
    LineClient client(port_);
    EXPECT_TRUE(client.request(R"({"get":null})").has_value());
  }
  // The disconnect is noticed on the loop's thread, some time after the client is gone, so the
  // test polls for up to 50 times 20 ms, one second.
  for (int i = 0; i < 50 && !log.has(5, "JSON client disconnected"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(log.has(5, "JSON client connected"));
  EXPECT_TRUE(log.has(5, "JSON client disconnected"));
  // The call names no instance, so level 5 would otherwise stay on for later tests.
  vornix_SetLogSeverity(4);
}

TEST(JsonPortBind, PortInUseLogsAnErrorAndTheLoopStillRuns) {
  const int port = freePort();
  const int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // Bound to every local address and listening, the blocker holds the port whichever address the
  // library tries.
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(static_cast<uint16_t>(port));
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(blocker, 1), 0);

  // Collecting starts before the loop does, since the message comes while the port is being
  // opened.
  LogCollector log;
  auto instance = makeInstance("");
  RunningLoop loop(instance.get(), port);
  // A port that cannot be opened is only logged: the loop still reports ready and later stops with
  // 0.
  EXPECT_EQ(vornix_WaitUpdateThreadReady(instance.get(), 5000), 0);
  EXPECT_TRUE(log.has(2, "Cannot open JSON port " + std::to_string(port)));
  EXPECT_EQ(loop.stop(), 0);
  ::close(blocker);
}

}  // namespace
}  // namespace control_test
