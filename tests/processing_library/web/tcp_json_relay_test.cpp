// The relay to a TCP JSON port, against small line servers on loopback.
#include "web/tcp_json_relay.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "web_test_support.h"

namespace vornix::stub {
namespace {

using namespace std::chrono_literals;
using web_test::FakeLineServer;

// Answers with the request inside one JSON object, as an instance answers.
std::string echoed(const std::string& line) { return "{\"echo\":" + line + "}"; }
// The two handlers differ in what FakeLineServer gets back: a string is the answer line to send,
// nullopt leaves the relay waiting with the connection still up.
std::optional<std::string> echo(const std::string& line) { return echoed(line); }
std::optional<std::string> silent(const std::string&) { return std::nullopt; }

// Parsing with exceptions turned off makes text that is not JSON a discarded value, for which
// is_object() is false. The order of the checks matters: the const operator[] may be used only
// once contains() has found the key. An object with a second member beside "error" does not count.
bool isErrorAnswer(const std::string& answer) {
  const auto parsed = nlohmann::json::parse(answer, nullptr, false);
  return parsed.is_object() && parsed.size() == 1 && parsed.contains("error") && parsed["error"].is_string();
}

TEST(TcpJsonRelayTest, ForwardsOneLineAndReturnsTheAnswerLine) {
  FakeLineServer server(echo);
  TcpJsonRelay relay("127.0.0.1", server.port());
  EXPECT_EQ(relay.forward(R"({"get":{"processorname":null}})"), R"({"echo":{"get":{"processorname":null}}})");
  EXPECT_EQ(relay.forward("{\"change\":null}\r\n"), echoed("{\"change\":null}")) << "trailing line end is the relay's";
  EXPECT_EQ(server.connectionsAccepted(), 1) << "the connection is kept between requests";
}

TEST(TcpJsonRelayTest, MultiLineRequestsAreCompactedSoAnswersStayInStep) {
  FakeLineServer server(echo);
  TcpJsonRelay relay("127.0.0.1", server.port());
  EXPECT_EQ(relay.forward("{\n  \"set\": {\"in\": {\"gain\": -3}},\n  \"zz\": 1\n}"),
            R"({"echo":{"set":{"in":{"gain":-3}},"zz":1}})");
  // These are two JSON values, so no compacting can make one line of them. Sent as it stands, it
  // would reach the server as three lines and leave surplus answers for later requests.
  const std::string broken = relay.forward("{\"get\":\nnull}\n{\"set\":{}}");
  EXPECT_TRUE(isErrorAnswer(broken)) << broken;
  EXPECT_EQ(relay.forward("{}"), echoed("{}"));
  EXPECT_EQ(server.linesReceived().size(), 2u) << "the broken request never went out";
}

TEST(TcpJsonRelayTest, DeepOrWideMultiLineRequestsAreRefusedWithoutBeingParsed) {
  FakeLineServer server(echo);
  TcpJsonRelay relay("127.0.0.1", server.port());
  // 30000 levels would overflow the stack of a recursive printer.
  const std::string deep = std::string(30000, '[') + "\n" + std::string(30000, ']');
  EXPECT_EQ(relay.forward(deep), R"({"error":"nested too deeply"})");
  std::string wide = "{\n";
  // The comma goes before every key but the first, which gives "k0":1,"k1":1 and so on to
  // "k999":1. The text is valid JSON, so only the number of members can be the ground for refusing
  // it.
  for (int key = 0; key < 1000; ++key) wide += (key ? ",\"k" : "\"k") + std::to_string(key) + "\":1";
  EXPECT_EQ(relay.forward(wide + "}"), R"({"error":"too many members"})");
  EXPECT_TRUE(server.linesReceived().empty()) << "a refused request never goes out";
}

TEST(TcpJsonRelayTest, ConcurrentRequestsEachGetTheirOwnAnswer) {
  FakeLineServer server(echo);
  TcpJsonRelay relay("127.0.0.1", server.port());
  std::vector<std::thread> threads;
  // Sized before the threads start, so that each one writes only its own element and needs no
  // lock. The sums are read after the joins.
  std::vector<int> mismatches(8, 0);
  for (int thread = 0; thread < 8; ++thread) {
    threads.emplace_back([&, thread] {
      for (int request = 0; request < 50; ++request) {
        // Request numbers stay below 50, so the texts of two threads cannot coincide: thread 3
        // sends 3000 to 3049, thread 4 sends 4000 to 4049. An answer handed to the wrong thread
        // therefore shows as a mismatch.
        const std::string text = "{\"n\":" + std::to_string(thread * 1000 + request) + "}";
        if (relay.forward(text) != echoed(text)) ++mismatches[thread];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int thread = 0; thread < 8; ++thread) EXPECT_EQ(mismatches[thread], 0) << "thread " << thread;
}

TEST(TcpJsonRelayTest, ReconnectsWhenTheInstanceClosedTheKeptConnection) {
  FakeLineServer server(echo, /*closeAfterAnswer=*/true);
  TcpJsonRelay relay("127.0.0.1", server.port());
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(relay.forward("{\"round\":" + std::to_string(round) + "}"),
              echoed("{\"round\":" + std::to_string(round) + "}"));
    // Without this wait the next forward could run before the server has closed, and the round
    // would not test a kept connection that is already dead.
    ASSERT_TRUE(server.waitForClosedConnections(round + 1, 5s));
  }
  EXPECT_EQ(server.connectionsAccepted(), 3);
}

TEST(TcpJsonRelayTest, UnreachableInstanceGivesAnErrorQuickly) {
  const int nobodyListens = web_test::freePort();
  TcpJsonRelay relay("127.0.0.1", nobodyListens);
  const auto started = std::chrono::steady_clock::now();
  const std::string answer = relay.forward("{\"get\":null}");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_TRUE(isErrorAnswer(answer)) << answer;
}

TEST(TcpJsonRelayTest, BadHostOrPortGivesAnError) {
  // 70000 is above 65535, the highest TCP port; cut down to 16 bits it would become 4464 and reach
  // some other port, so an error is the only right answer.
  for (const auto& [host, port] : {std::pair<std::string, int>{"127.0.0.1", 0}, {"127.0.0.1", 70000},
                                   {"not an address", 5010}}) {
    SCOPED_TRACE(host + ":" + std::to_string(port));
    TcpJsonRelay relay(host, port, 500ms, 500ms);
    EXPECT_TRUE(isErrorAnswer(relay.forward("{}")));
  }
}

TEST(TcpJsonRelayTest, SilentInstanceGivesAnErrorWithinTheAnswerTimeout) {
  FakeLineServer server(silent);
  TcpJsonRelay relay("127.0.0.1", server.port(), 1000ms, 300ms);
  const auto started = std::chrono::steady_clock::now();
  const std::string answer = relay.forward("{\"get\":null}");
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_TRUE(isErrorAnswer(answer)) << answer;
  // The lower bound, a little under the 300 ms given to the relay, shows that it really waited for
  // an answer and did not fail at once.
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 1500ms);
}

TEST(TcpJsonRelayTest, LateAnswerIsNotTakenForTheNextRequest) {
  // Answers the first request only once the relay has given up on it.
  std::promise<void> gaveUp;
  // The handler holds references to this future and to the counter, so both are declared before
  // the server and outlive it.
  std::shared_future<void> relayGaveUp = gaveUp.get_future().share();
  std::atomic<int> seen{0};
  FakeLineServer server([&](const std::string& line) -> std::optional<std::string> {
    // The old value of the counter is compared, so only the first request waits. Its answer is
    // sent after gaveUp is set; taken for the next one, it would show up below as the echo of
    // "first".
    if (seen++ == 0) relayGaveUp.wait();
    return echoed(line);
  });
  TcpJsonRelay relay("127.0.0.1", server.port(), 1000ms, 200ms);
  EXPECT_TRUE(isErrorAnswer(relay.forward("{\"first\":1}")));
  gaveUp.set_value();
  EXPECT_EQ(relay.forward("{\"second\":2}"), echoed("{\"second\":2}"));
}

TEST(TcpJsonRelayTest, RequestsQueuedBehindASilentInstanceAreBounded) {
  FakeLineServer server(silent);
  TcpJsonRelay relay("127.0.0.1", server.port(), 200ms, 200ms);
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  std::atomic<int> errors{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      if (isErrorAnswer(relay.forward("{}"))) ++errors;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(errors.load(), 4);
  // Even one after another, four waits of 200 ms come to 800 ms, so 3 s leaves room for slow
  // machines and still catches waits that pile up.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
}

// The name becomes part of the test's name, so it must be unique and made of letters, digits or
// underscores. PrintTo shows only the name, which keeps raw bytes out of the test output.
struct GarbageCase {
  const char* name;
  std::string answer;
  friend void PrintTo(const GarbageCase& c, std::ostream* out) { *out << c.name; }
};

class GarbageAnswerTest : public ::testing::TestWithParam<GarbageCase> {};

// What answers on the port is no instance: its line is refused, not handed
// to the web client as an answer, and the next request goes out on a fresh
// connection.
TEST_P(GarbageAnswerTest, IsAnErrorAndTheConnectionIsNotReused) {
  std::atomic<int> seen{0};
  FakeLineServer server([&](const std::string& line) -> std::optional<std::string> {
    // Only the first line gets the garbage. The proper echo afterwards and the count of two
    // connections together show that the relay dropped the first connection and recovered.
    return seen++ == 0 ? GetParam().answer : echoed(line);
  });
  TcpJsonRelay relay("127.0.0.1", server.port());
  const std::string answer = relay.forward(R"({"get":null})");
  EXPECT_TRUE(isErrorAnswer(answer)) << answer;
  EXPECT_EQ(relay.forward("{}"), echoed("{}"));
  EXPECT_EQ(server.connectionsAccepted(), 2);
}

// BinaryBytes gives its length because it holds a zero byte, at which a string built from a plain
// literal would end after two bytes. JsonButNoObject is valid JSON, so parsing alone is not enough
// to refuse it.
INSTANTIATE_TEST_SUITE_P(
    Cases, GarbageAnswerTest,
    ::testing::Values(GarbageCase{"PlainText", "this is not json"},
                      GarbageCase{"BinaryBytes", std::string("\x11\xea\x00\x92\xd4{", 6)},
                      GarbageCase{"InvalidUtf8InAString", "{\"error\":\"\xff\xfe\"}"},
                      GarbageCase{"ObjectThenGarbage", R"({"get":{"delay":240}} trailing)"},
                      GarbageCase{"JsonButNoObject", R"("</script><script>alert(1)</script>")"},
                      GarbageCase{"EmptyLine", ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vornix::stub
