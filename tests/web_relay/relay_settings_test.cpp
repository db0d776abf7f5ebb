#include "web_relay/relay_settings.h"

#include <gtest/gtest.h>

#include <string>

namespace vornix::relay {
namespace {

struct NumberCase {
  const char* text;
  int expected;
};

TEST(WebRelaySettingsTest, PortArgumentsReadAsUnsignedAndSaturate) {
  const NumberCase cases[] = {
      {"8080", 8080},
      {"abc", 0},
      {"", 0},
      {"  9000", 9000},
      {"12abc", 12},
      {"-5", 0},  // a sign is not part of an unsigned number
      {"4294967294", -2},
      {"4294967295", -1},
      // Too large: the largest unsigned 32-bit value, not a wrapped one.
      {"4294967296", -1},
      {"99999999999999999999999", -1},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.text);
    EXPECT_EQ(portArgument(testCase.text), testCase.expected);
  }
}

TEST(WebRelaySettingsTest, HostArgumentKeepsItsFirstWord) {
  const struct {
    const char* text;
    const char* expected;
  } cases[] = {
      {"a b", "a"}, {"  host  x", "host"}, {"", ""}, {"   ", ""}, {"one", "one"}, {"a\tb", "a"},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.text);
    EXPECT_EQ(firstWord(testCase.text), testCase.expected);
  }
}

}  // namespace
}  // namespace vornix::relay
