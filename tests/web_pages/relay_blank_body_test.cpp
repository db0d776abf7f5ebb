// web-relay refuses blank bodies and bodies with a NUL byte itself, at once,
// as the instance's own web server does: a blank line would never be
// answered by the instance (holding the relay's one connection for its whole
// answer timeout), and a NUL would cut the request short.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "web_programs.h"

namespace web_pages {
namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kBadJson = R"({"error":"bad JSON"})";
// Far below the relay's 3 s wait for an instance's answer; the figure on an
// idle machine is well under 50 ms.
constexpr auto kAtOnce = 1s;

struct BodyCase {
  const char* name;
  std::string body;
};

void PrintTo(const BodyCase& c, std::ostream* os) { *os << c.name; }

const std::string kNulBetweenTwoRequests =
    std::string(R"({"set":{"in":{"gain":-42}}})") + '\0' + "\n" + R"({"set":{"in":{"gain":5}}})";

class RelayRefusedBodyTest : public ::testing::TestWithParam<BodyCase> {
 protected:
  void SetUp() override {
    processor_ = std::make_unique<ProcessorProgram>();
    ASSERT_TRUE(processor_->ready()) << processor_->log();
    relay_ = std::make_unique<RelayProgram>(processor_->jsonPort());
    ASSERT_TRUE(relay_->ready()) << relay_->log();
  }

  httplib::Client client() const {
    httplib::Client client("127.0.0.1", relay_->httpPort());
    client.set_connection_timeout(2, 0);
    client.set_read_timeout(5, 0);
    return client;
  }

  std::unique_ptr<ProcessorProgram> processor_;
  std::unique_ptr<RelayProgram> relay_;
};

TEST_P(RelayRefusedBodyTest, IsAnsweredBadJsonAtOnceAndChangesNothing) {
  const BodyCase& c = GetParam();
  auto relay = client();
  for (const int port : {relay_->httpPort(), processor_->httpPort()}) {
    SCOPED_TRACE(port == relay_->httpPort() ? "relay" : "the program's own server");
    httplib::Client http("127.0.0.1", port);
    http.set_read_timeout(5, 0);
    const auto started = Clock::now();
    const auto answer = http.Post("/json", c.body, "application/json");
    const auto took = Clock::now() - started;
    ASSERT_TRUE(answer) << httplib::to_string(answer.error());
    EXPECT_EQ(answer->body, kBadJson);
    EXPECT_LT(took, kAtOnce);
  }
  EXPECT_EQ(gainOnJsonPort(processor_->jsonPort()), 0) << "nothing may be applied";
  // The relay's connection to the instance is free for the next request.
  const auto next = relay.Post("/json", R"({"set":{"in":{"gain":-6}}})", "application/json");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, R"({"set":{"in":{"gain":-6}}})");
}

INSTANTIATE_TEST_SUITE_P(Bodies, RelayRefusedBodyTest,
                         ::testing::Values(BodyCase{"Blank", " "}, BodyCase{"Empty", ""},
                                           BodyCase{"LineEnds", "\r\n\n"}, BodyCase{"Tabs", "\t \t"},
                                           BodyCase{"NulBetweenTwoRequests", kNulBetweenTwoRequests},
                                           BodyCase{"NulAtTheEnd", std::string(R"({"get":null})") + '\0'},
                                           BodyCase{"NulAlone", std::string(1, '\0')}),
                         [](const auto& info) { return std::string(info.param.name); });

class RelayUnderBlankBodiesTest : public RelayRefusedBodyTest {};

// The slowest of `count` legitimate requests through the relay; fails the
// test on any answer that is not the instance's.
Clock::duration slowestLegitimate(httplib::Client& client, int count) {
  auto slowest = Clock::duration::zero();
  for (int i = 0; i < count; ++i) {
    const auto started = Clock::now();
    const auto answer = client.Post("/json", R"({"get":{"presetinfo":{"name":null}}})", "application/json");
    slowest = std::max(slowest, Clock::now() - started);
    if (!answer) {
      ADD_FAILURE() << httplib::to_string(answer.error());
      continue;
    }
    EXPECT_EQ(answer->body, R"({"get":{"presetinfo":{"name":"Default"}}})");
  }
  return slowest;
}

TEST_F(RelayUnderBlankBodiesTest, LegitimateRequestsAreServedAsUsualMeanwhile) {
  auto legitimate = client();
  const auto alone = slowestLegitimate(legitimate, 40);

  std::atomic<bool> stop{false};
  std::atomic<int> refused{0};
  std::vector<std::thread> hostile;
  for (const std::string& body : {std::string(" "), std::string("\n"), kNulBetweenTwoRequests}) {
    hostile.emplace_back([&, body] {
      auto relay = client();
      while (!stop) {
        const auto answer = relay.Post("/json", body, "application/json");
        if (answer && answer->body == kBadJson) ++refused;
      }
    });
  }
  const auto meanwhile = slowestLegitimate(legitimate, 40);
  stop = true;
  for (auto& thread : hostile) thread.join();

  EXPECT_GT(refused.load(), 0);
  EXPECT_LT(meanwhile, kAtOnce);
  EXPECT_EQ(gainOnJsonPort(processor_->jsonPort()), 0);
  std::cout << "slowest legitimate request: alone "
            << std::chrono::duration_cast<std::chrono::microseconds>(alone).count() << " us, with "
            << refused.load() << " hostile bodies meanwhile "
            << std::chrono::duration_cast<std::chrono::microseconds>(meanwhile).count() << " us\n";
}

}  // namespace
}  // namespace web_pages
