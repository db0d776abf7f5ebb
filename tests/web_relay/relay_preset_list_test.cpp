// The preset list through the relay from an instance whose preset folder was
// filled by hand past the library's bound: the relay answers it whole, cut at
// the bound and saying so, as the instance's own JSON port does.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "loopback.h"
#include "relay_program_fixture.h"

namespace relay_test {
namespace {

TEST_F(WebRelayProgramTest, PresetListOfAnOverfullFolderAnswersCutAtTheBound) {
  const auto presets = workDir_.path() / "state" / "presets";
  std::filesystem::create_directories(presets);
  for (int i = 0; i < 1200; ++i) {
    const std::string number = std::to_string(i);
    // The longest names a folder takes, so the list is as long as it gets.
    std::ofstream(presets / (number + std::string(255 - number.size(), 'n'))) << "{}";
  }
  const int instancePort = freePort();
  auto instance = startInstance(instancePort);
  ASSERT_NE(instance, nullptr);
  const int httpPort = freePort();
  auto relay = startRelay({"-i", "127.0.0.1", "-p", std::to_string(instancePort), "-w", std::to_string(httpPort),
                           "-s", "0"});
  ASSERT_TRUE(waitUntilListening(httpPort, kStartTimeout)) << relay->standardError();

  const std::string request = R"({"preset":{"list":null}})";
  const auto direct = exchangeJsonLine(instancePort, request, 5s);
  ASSERT_TRUE(direct.has_value());
  httplib::Client client("127.0.0.1", httpPort);
  client.set_read_timeout(10s);
  const auto relayed = client.Post("/json", request, "application/json");
  ASSERT_TRUE(relayed) << httplib::to_string(relayed.error());
  EXPECT_EQ(relayed->status, 200);
  EXPECT_EQ(relayed->body, *direct);
  const auto list = nlohmann::json::parse(relayed->body, nullptr, false);
  ASSERT_TRUE(list.is_object()) << relayed->body.substr(0, 200);
  EXPECT_EQ(list["preset"]["list"].size(), 1004u);
  EXPECT_EQ(list["preset"]["more"], true);

  EXPECT_EQ(stopWithSigint(*relay), 0);
  instance->sendSignal(SIGTERM);
}

}  // namespace
}  // namespace relay_test
