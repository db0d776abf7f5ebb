// What the web side takes from the control side: the JSON endpoint of an
// instance and the web login, linked from the library's objects directly.
#include <gtest/gtest.h>

#include "common/instance_bridge.h"
#include "control_test_support.h"

namespace control_test {
namespace {

using vornix::stub::jsonEndpointFor;
using vornix::stub::webLoginFor;

TEST(InstanceBridge, EndpointAnswersLikeAClientAndSurvivesTheExit) {
  auto instance = makeInstance("");
  // A null instance gives an empty optional, so a caller has to test the result before calling it.
  EXPECT_FALSE(jsonEndpointFor(nullptr).has_value());
  auto endpoint = jsonEndpointFor(instance.get());
  ASSERT_TRUE(endpoint.has_value());
  // The endpoint sets the gain and a separate client reads it back below, which shows that both
  // work on the settings of one instance.
  EXPECT_EQ((*endpoint)(R"({"set":{"in":{"gain":-5}}})"), R"({"set":{"in":{"gain":-5}}})");
  ClientPtr client(vornix_NewClient(instance.get()));
  EXPECT_EQ(ask(client.get(), R"({"get":{"in":null}})"), R"({"get":{"in":{"gain":-5}}})");
  // The endpoint is held by value and called again after the exit; it must answer with an error
  // and not reach into the instance that is gone.
  instance.reset();
  EXPECT_EQ((*endpoint)(R"({"get":null})"), R"({"error":"instance exited"})");
}

struct LoginCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> parameters;
  std::vector<std::pair<std::string, std::string>> environment;
  std::string user;
  std::string secret;
};

TEST(InstanceBridge, LoginComesFromOnePairInOrder) {
  // Parameters come before the environment, and the user and secret are taken from the same pair.
  // In the last row the user "a" has no secret, so the secret stays empty although the environment
  // offers "other".
  const LoginCase cases[] = {
      {"nothing", {}, {}, "", ""},
      {"admin parameters", {{"ADMIN_USER", "a"}, {"ADMIN_SECRET", "as"}}, {{"SETUP_USER", "e"}}, "a", "as"},
      {"setup parameters", {{"SETUP_USER", "s"}, {"SETUP_SECRET", "ss"}, {"ADMIN_SECRET", "x"}}, {}, "s", "ss"},
      {"setup environment", {}, {{"SETUP_USER", "e"}, {"SETUP_SECRET", "es"}, {"ADMIN_USER", "f"}}, "e", "es"},
      {"admin environment", {}, {{"ADMIN_USER", "f"}, {"ADMIN_SECRET", "fs"}}, "f", "fs"},
      {"user without secret", {{"ADMIN_USER", "a"}}, {{"ADMIN_SECRET", "other"}}, "a", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<ScopedEnv>> environment;
    // Walks all four keys, not just those the case names, because the row "nothing" needs the
    // others to be without a value. The vector keeps the settings in force for both lookups below.
    for (const char* key : {"SETUP_USER", "SETUP_SECRET", "ADMIN_USER", "ADMIN_SECRET"}) {
      std::optional<std::string> value;
      for (const auto& [name, text] : c.environment) {
        if (name == key) value = text;
      }
      environment.push_back(std::make_unique<ScopedEnv>(key, value));
    }
    auto parameters = makeParameters(c.parameters);
    const auto fromParameters = webLoginFor(parameters.get());
    EXPECT_EQ(fromParameters.user, c.user);
    EXPECT_EQ(fromParameters.secret, c.secret);
    // The user alone decides whether login is enabled: "a" with an empty secret still counts as
    // enabled.
    EXPECT_EQ(fromParameters.enabled(), !c.user.empty());
    InstancePtr instance(vornix_InitProcess2("", parameters.get()));
    parameters.reset();  // the instance kept its own copy
    const auto fromInstance = webLoginFor(instance.get());
    EXPECT_EQ(fromInstance.user, c.user);
    EXPECT_EQ(fromInstance.secret, c.secret);
  }
}

}  // namespace
}  // namespace control_test
