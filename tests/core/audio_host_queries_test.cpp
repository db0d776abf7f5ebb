/*
 * Pins down how AudioHost reads the library's JSON answers: by fixed text at the front and a fixed
 * number of characters at the back, without parsing. Two tests feed handmade strings to the answer
 * functions; the last puts the same questions to a real instance through a client. The log is
 * checked along with the result, because an answer that is off or not recognised must leave no
 * line.
 */
#include <gtest/gtest.h>

#include "core/audio_host.h"
#include "core_test_instance.h"
#include "log_capture.h"
#include "vornix.h"

namespace vornix {
namespace {

using test::LogCapture;

struct PresetCase {
  const char* answer;
  const char* name;
  bool logged;
};

TEST(PresetAnswerTest, MatchesThePrefixExactlyAndCutsFourCharacters) {
  // Once the prefix up to the name's opening quote matches, the last four characters are dropped
  // unseen as the closing "}}}. So Default without an ending gives Def, a rest of only two
  // characters gives an empty name, and XY after the end leaves "} in the name. A matched prefix
  // is logged even when the name comes out empty.
  const PresetCase cases[] = {
      {R"({"get":{"presetinfo":{"name":"Default"}}})", "Default", true},
      {R"({"get":{"presetinfo":{"name":"My "Show" mix"}}})", R"(My "Show" mix)", true},
      {R"({"get":{"presetinfo":{"name":")", "", true},
      {R"({"get":{"presetinfo":{"name":"ab)", "", true},
      {R"({"get":{"presetinfo":{"name":"Default)", "Def", true},
      {R"({"get":{"presetinfo":{"name":"Default"}}}XY)", "Default\"}", true},
      {R"({"get":{"presetinfo":{"name":null}}})", "", false},
      {R"({"get":{"presetinfo": {"name":"Default"}}})", "", false},
      {R"({"GET":{"presetinfo":{"name":"Default"}}})", "", false},
      {R"({"error":"unknown key"})", "", false},
      {R"({"get":{"presetinfo":{"name")", "", false},
      {"", "", false},
  };
  for (const PresetCase& c : cases) {
    SCOPED_TRACE(c.answer);
    LogCapture capture(LogLevel::VERB);
    EXPECT_EQ(presetNameFromAnswer(c.answer), c.name);
    if (c.logged) {
      EXPECT_EQ(capture.lines(), std::vector<std::string>{std::string("VERB  Preset is ") + c.name});
    } else {
      EXPECT_TRUE(capture.lines().empty());
    }
  }
}

TEST(LoudnessAnswerTest, OnlyAnExactTrueIsOn) {
  // What stands between the prefix and the last four characters must be exactly true: trueXXXX
  // passes, while true}}} leaves tru and fails.
  const std::pair<const char*, bool> cases[] = {
      {R"({"get":{"settings":{"r128":{"on":true}}}})", true},
      {R"({"get":{"settings":{"r128":{"on":false}}}})", false},
      {R"({"get":{"settings":{"r128":{"on": true}}}})", false},
      {R"({"get":{"settings":{"r128":{"on":TRUE}}}})", false},
      {R"({"get":{"settings":{"r128":{"on":true}}})", false},
      {R"({"get":{"settings":{"r128":{"on":trueXXXX)", true},
      {R"({"get":{"settings":{"r128":{"on":)", false},
      {R"({"error":"bad"})", false},
      {"", false},
  };
  for (const auto& [answer, on] : cases) {
    SCOPED_TRACE(answer);
    LogCapture capture(LogLevel::VERB);
    EXPECT_EQ(loudnessModeFromAnswer(answer), on);
    EXPECT_EQ(capture.lines(), on ? std::vector<std::string>{"VERB  R128 is on"}
                                  : std::vector<std::string>{});
  }
}

// The whole exchange against the real library's JSON control.
TEST(QueryLibraryTest, AsksTheInstanceForPresetAndLoudness) {
  test::TempFolder folder;
  auto holder = test::makeInstance(folder.path(), 64, 240);
  ASSERT_NE(holder, nullptr);
  JsonClientPtr client(vornix_NewClient(holder->instance), vornix_DeleteClient);
  ASSERT_NE(client, nullptr);

  LogCapture capture(LogLevel::VERB);
  EXPECT_EQ(AudioHost::queryPresetName(client), "Default");
  EXPECT_FALSE(AudioHost::queryLoudnessMode(client));

  int aux = 0;
  char* answer = vornix_ProcessJson(client.get(), R"({"set":{"settings":{"r128":{"on":true}}}})", &aux);
  ASSERT_NE(answer, nullptr);
  vornix_FreeJsonAnswer(answer);
  EXPECT_TRUE(AudioHost::queryLoudnessMode(client));
  // Three queries but two lines: the first loudness query found the mode off and logged nothing.
  EXPECT_EQ(capture.lines(),
            (std::vector<std::string>{"VERB  Preset is Default", "VERB  R128 is on"}));
  client.reset();
}

}  // namespace
}  // namespace vornix
