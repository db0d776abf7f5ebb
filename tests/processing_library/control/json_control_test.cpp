// The JSON control language through in-process clients: exact answer texts,
// changes per client, errors and presets.
#include <gtest/gtest.h>

#include "control_test_support.h"

namespace control_test {
namespace {

// The whole state of an untouched instance as one text. Answers are compared as text, so the order
// of the members and the number format (-1, not -1.0) belong to what is checked.
constexpr const char* kDefaultGet =
    R"({"get":{"processorname":"VORNIX.ZQ Stand-in","version":"1.0.0 stand-in",)"
    R"("presetinfo":{"name":"Default","modified":false},"settings":{"r128":{"on":false}},)"
    R"("in":{"gain":0},"limiter":{"ceiling":-1},"delay":240}})";

// Gives each test its own instance and client, so settings and presets changed through one test's
// client do not come from another.
class JsonControl : public ::testing::Test {
 protected:
  void SetUp() override {
    instance_ = makeInstance("");
    ASSERT_NE(instance_, nullptr);
    client_.reset(vornix_NewClient(instance_.get()));
    ASSERT_NE(client_, nullptr);
  }
  // Hides the free function of the same name, which is why the call is qualified: unqualified, the
  // lookup would stop at this member, which takes one argument.
  std::string ask(const std::string& request) { return control_test::ask(client_.get(), request); }

  // Members are destroyed in reverse order, so the client goes before its instance unless a test
  // resets the instance first.
  InstancePtr instance_;
  ClientPtr client_;
};

struct Exchange {
  const char* request;
  const char* answer;
};

// Each row runs on a fresh instance, in order within its sequence.
TEST_F(JsonControl, AnswersHaveTheExactText) {
  // Settings carry over from row to row, so the order matters. The gain of -30 turns "modified" to
  // true, loading "Gentle" replaces all settings and clears the flag, and loading "Default" brings
  // back the state that the full get expects. Moving a row can break the ones after it.
  const Exchange exchanges[] = {
      {R"({"get":{"presetinfo":{"name":null}}})", R"({"get":{"presetinfo":{"name":"Default"}}})"},
      {R"({"get":{"settings":{"r128":{"on":null}}}})", R"({"get":{"settings":{"r128":{"on":false}}}})"},
      {R"({"get":{"processorname":null}})", R"({"get":{"processorname":"VORNIX.ZQ Stand-in"}})"},
      {R"({"get":{"delay":null,"in":null}})", R"({"get":{"delay":240,"in":{"gain":0}}})"},
      {R"({"set":{"in":{"gain":-30}}})", R"({"set":{"in":{"gain":-30}}})"},
      {R"({"get":{"in":{"gain":null}}})", R"({"get":{"in":{"gain":-30}}})"},
      {R"({"get":{"presetinfo":null}})", R"({"get":{"presetinfo":{"name":"Default","modified":true}}})"},
      {R"({"set":{"limiter":{"ceiling":-0.5},"settings":{"r128":{"on":true}}}})",
       R"({"set":{"limiter":{"ceiling":-0.5},"settings":{"r128":{"on":true}}}})"},
      {R"({"set":{"presetinfo":{"name":"Gentle"}}})", R"({"set":{"presetinfo":{"name":"Gentle"}}})"},
      {R"({"get":{"in":null,"presetinfo":null,"settings":null}})",
       R"({"get":{"in":{"gain":-3},"presetinfo":{"name":"Gentle","modified":false},"settings":{"r128":{"on":false}}}})"},
      {R"({"preset":{"load":"Default"}})", R"({"preset":{"load":"Default"}})"},
      {R"({"get":null})", kDefaultGet},
      {R"({"preset":{"list":null}})", R"({"preset":{"list":["Default","Gentle","Loud","R128"]}})"},
      {" {\"get\" : { \"version\" : null } } ", R"({"get":{"version":"1.0.0 stand-in"}})"},
  };
  for (const auto& exchange : exchanges) {
    SCOPED_TRACE(exchange.request);
    EXPECT_EQ(ask(exchange.request), exchange.answer);
  }
}

TEST_F(JsonControl, RefusesBadRequestsAndChangesNothing) {
  // An answer names the first thing found wrong, with the full path of the key, as in "in.gain".
  // One row sets a valid gain of -10 together with a ceiling of 0.5 that is out of range; the gain
  // must not be kept either, which the full get after the loop confirms.
  const Exchange exchanges[] = {
      {"", R"({"error":"bad JSON"})"},
      {"{\"get\":", R"({"error":"bad JSON"})"},
      {"not json", R"({"error":"bad JSON"})"},
      {"[1,2]", R"({"error":"a request is an object with one key"})"},
      {"{}", R"({"error":"a request is an object with one key"})"},
      {R"({"get":null,"change":null})", R"({"error":"a request is an object with one key"})"},
      {R"({"fly":null})", R"({"error":"unknown request: fly"})"},
      {R"({"get":{"nothing":null}})", R"({"error":"unknown key: nothing"})"},
      {R"({"get":{"in":{"gian":null}}})", R"({"error":"unknown key: in.gian"})"},
      {R"({"get":{"in":{"gain":{"deeper":null}}}})", R"({"error":"wrong type: in.gain"})"},
      {R"({"get":{"in":5}})", R"({"error":"wrong type: in"})"},
      {R"({"set":{"in":{"gain":"loud"}}})", R"({"error":"wrong type: in.gain"})"},
      {R"({"set":{"in":{"gain":true}}})", R"({"error":"wrong type: in.gain"})"},
      {R"({"set":{"in":{"gain":25}}})", R"({"error":"out of range: in.gain"})"},
      {R"({"set":{"in":{"gain":-60.5}}})", R"({"error":"out of range: in.gain"})"},
      {R"({"set":{"in":{"gain":-10},"limiter":{"ceiling":0.5}}})", R"({"error":"out of range: limiter.ceiling"})"},
      {R"({"set":{"limiter":{"ceiling":-21}}})", R"({"error":"out of range: limiter.ceiling"})"},
      {R"({"set":{"settings":{"r128":{"on":1}}}})", R"({"error":"wrong type: settings.r128.on"})"},
      {R"({"set":{"delay":10}})", R"({"error":"read-only: delay"})"},
      {R"({"set":{"presetinfo":{"modified":true}}})", R"({"error":"read-only: presetinfo.modified"})"},
      {R"({"set":{"in":{"volume":1}}})", R"({"error":"unknown key: in.volume"})"},
      {R"({"set":null})", R"({"error":"wrong type: set"})"},
      {R"({"set":{}})", R"({"error":"wrong type: set"})"},
      {R"({"set":{"presetinfo":{"name":"Nope"}}})", R"({"error":"unknown preset: Nope"})"},
      {R"({"change":5})", R"({"error":"wrong type: change"})"},
      {R"({"preset":{"load":"Nope"}})", R"({"error":"unknown preset: Nope"})"},
      {R"({"preset":{"load":7}})", R"({"error":"wrong type: preset.load"})"},
      {R"({"preset":{"fold":"A"}})", R"({"error":"unknown key: preset.fold"})"},
      {R"({"preset":{"save":"Default"}})", R"({"error":"preset is read-only: Default"})"},
      {R"({"preset":{"remove":"Loud"}})", R"({"error":"preset is read-only: Loud"})"},
      {R"({"preset":{"rename":{"from":"R128","to":"Mine"}}})", R"({"error":"preset is read-only: R128"})"},
      {R"({"preset":{"rename":{"from":"A"}}})", R"({"error":"missing key: preset.rename.to"})"},
      {R"({"preset":{"remove":"Missing"}})", R"({"error":"unknown preset: Missing"})"},
      {R"({"preset":{"list":null,"save":"x"}})", R"({"error":"wrong type: preset"})"},
  };
  for (const auto& exchange : exchanges) {
    SCOPED_TRACE(exchange.request);
    EXPECT_EQ(ask(exchange.request), exchange.answer);
  }
  // One comparison covers all rows: a single value kept from a refused request would change this
  // text.
  EXPECT_EQ(ask(R"({"get":null})"), kDefaultGet);
}

std::string repeated(std::string_view text, std::size_t times) {
  std::string result;
  result.reserve(text.size() * times);
  for (std::size_t i = 0; i < times; ++i) result += text;
  return result;
}

// {"get":{"k0":null,"k1":null,...}} with `members` keys.
std::string wideGet(std::size_t members) {
  std::string request = R"({"get":{)";
  for (std::size_t i = 0; i < members; ++i) {
    request += (i == 0 ? "\"k" : ",\"k") + std::to_string(i) + "\":null";
  }
  return request + "}}";
}

// {"set":{"a":{"a":...1...}}} with `levels` objects below "set".
std::string nestedSet(std::size_t levels) {
  // One more closing brace than levels, for the outer object that holds "set". With two levels the
  // text is {"set":{"a":{"a":1}}}, with three braces on each side.
  return R"({"set":)" + repeated(R"({"a":)", levels) + "1" + repeated("}", levels + 1);
}

// PrintTo makes the test framework show a case by its name; printing the request would put tens of
// thousands of characters into the output.
struct NestingCase {
  const char* name;
  std::string request;
  std::string answer;
  friend void PrintTo(const NestingCase& c, std::ostream* out) { *out << c.name; }
};

// The fixture already derives from the test base class, so only the parameter interface is added
// and not the combined class with a second base.
class JsonShape : public JsonControl, public ::testing::WithParamInterface<NestingCase> {};

// A request is refused by its depth or width before it is parsed: a deep or
// wide line of the largest allowed size costs one pass and leaves nothing behind.
TEST_P(JsonShape, DeepOrWideRequestsAreRefusedWholeAndOthersAnswered) {
  EXPECT_EQ(ask(GetParam().request), GetParam().answer);
  // The same client must still answer after the request above, and the gain must still be 0.
  EXPECT_EQ(ask(R"({"get":{"in":null}})"), R"({"get":{"in":{"gain":0}}})");
}

// The outer object counts as a level: nestedSet(31) is 32 deep and gets as far as the key lookup,
// whose error path is "a" plus 30 times ".a", while nestedSet(32) is refused. For width, 256
// members pass and 257 do not. The unclosed preset must be called too deep and not bad JSON.
// Brackets and commas inside texts count for nothing, and the escaped quote in the last row does
// not end its text, so the brackets after it are still text.
INSTANTIATE_TEST_SUITE_P(
    Requests, JsonShape,
    ::testing::Values(
        NestingCase{"DeepSetOfALineLimit", nestedSet(13000), R"({"error":"nested too deeply"})"},
        NestingCase{"DeepArraysInAGet", R"({"get":)" + repeated("[", 30000) + repeated("]", 30000) + "}",
                    R"({"error":"nested too deeply"})"},
        NestingCase{"UnclosedDeepPreset", R"({"preset":{"save":)" + repeated("{", 60000),
                    R"({"error":"nested too deeply"})"},
        NestingCase{"OneLevelOverTheLimit", nestedSet(32), R"({"error":"nested too deeply"})"},
        NestingCase{"AtTheLimit", nestedSet(31),
                    R"({"error":"unknown key: a)" + repeated(".a", 30) + "\"}"},
        NestingCase{"WideGetOfALineLimit", wideGet(7000), R"({"error":"too many members"})"},
        NestingCase{"OneMemberOverTheLimit", wideGet(257), R"({"error":"too many members"})"},
        NestingCase{"MembersAtTheLimit", wideGet(256), R"({"error":"unknown key: k0"})"},
        NestingCase{"WideArray", R"({"get":[)" + repeated("0,", 300) + "0]}", R"({"error":"too many members"})"},
        NestingCase{"CommasInsideTextsDoNotCount", R"({"preset":{"load":")" + repeated(",", 300) + R"("}})",
                    R"({"error":"unknown preset: )" + repeated(",", 300) + R"("})"},
        NestingCase{"BracketsInsideTextsDoNotCount",
                    R"({"preset":{"save":")" + repeated("{[", 40) + R"(\"]}"}})",
                    R"({"preset":{"save":")" + repeated("{[", 40) + R"(\"]}"}})"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(JsonControl, NullRequestsAndHandlesGiveNoAnswer) {
  // Starts at 5 so that the 0 expected below must have been written by the successful call.
  int aux = 5;
  EXPECT_EQ(vornix_ProcessJson(client_.get(), nullptr, &aux), nullptr);
  EXPECT_EQ(vornix_ProcessJson(nullptr, "{\"get\":null}", &aux), nullptr);
  char* answer = vornix_ProcessJson(client_.get(), "{\"get\":null}", &aux);
  EXPECT_EQ(aux, 0);
  // The answer belongs to the caller and goes back through this function, which also accepts null.
  vornix_FreeJsonAnswer(answer);
  vornix_FreeJsonAnswer(nullptr);
  EXPECT_NE(ask("{\"get\":null}"), "<null>");
}

TEST_F(JsonControl, EachClientTracksItsOwnChanges) {
  // Made before the first set, so its record of changes starts from the untouched settings.
  ClientPtr other(vornix_NewClient(instance_.get()));
  EXPECT_EQ(ask(R"({"change":null})"), R"({"change":{}})");
  ask(R"({"set":{"in":{"gain":-12}}})");
  // The set also turned "modified" from false to true, so the answer carries two changes. After
  // the second set below only the ceiling is reported, because the flag was already true.
  EXPECT_EQ(ask(R"({"change":null})"),
            R"({"change":{"presetinfo":{"modified":true},"in":{"gain":-12}}})");
  // Asking uses the changes up: a second request with nothing in between gets an empty object.
  EXPECT_EQ(ask(R"({"change":null})"), R"({"change":{}})");
  ask(R"({"set":{"limiter":{"ceiling":-3}}})");
  EXPECT_EQ(ask(R"({"change":null})"), R"({"change":{"limiter":{"ceiling":-3}}})");
  // The other client has not asked yet: it sees everything since it was made.
  EXPECT_EQ(control_test::ask(other.get(), R"({"change":null})"),
            R"({"change":{"presetinfo":{"modified":true},"in":{"gain":-12},"limiter":{"ceiling":-3}}})");
  // Setting a value it already has is no change.
  ask(R"({"set":{"limiter":{"ceiling":-3}}})");
  EXPECT_EQ(ask(R"({"change":null})"), R"({"change":{}})");
  ask(R"({"preset":{"load":"R128"}})");
  // Loading a preset reports each value that differs from before, including "modified" going back
  // to false. The delay did not change and stays out.
  EXPECT_EQ(ask(R"({"change":null})"),
            R"({"change":{"presetinfo":{"name":"R128","modified":false},"settings":{"r128":{"on":true}},"in":{"gain":0},"limiter":{"ceiling":-1}}})");
}

TEST_F(JsonControl, UserPresetsInMemorySaveLoadRenameRemove) {
  ask(R"({"set":{"in":{"gain":-7.5}}})");
  // Saving also makes "Mine" the current preset and clears the modified flag, as the next request
  // shows.
  EXPECT_EQ(ask(R"({"preset":{"save":"Mine"}})"), R"({"preset":{"save":"Mine"}})");
  EXPECT_EQ(ask(R"({"get":{"presetinfo":null}})"),
            R"({"get":{"presetinfo":{"name":"Mine","modified":false}}})");
  // Moves the gain to 6 first, so that the -7.5 read after loading "Mine" must come from the saved
  // preset and not from the earlier set.
  ask(R"({"preset":{"load":"Loud"}})");
  EXPECT_EQ(ask(R"({"get":{"in":null}})"), R"({"get":{"in":{"gain":6}}})");
  EXPECT_EQ(ask(R"({"preset":{"load":"Mine"}})"), R"({"preset":{"load":"Mine"}})");
  EXPECT_EQ(ask(R"({"get":{"in":null}})"), R"({"get":{"in":{"gain":-7.5}}})");
  // The renamed preset is the one in use, so the current name has to follow it to "Ours".
  EXPECT_EQ(ask(R"({"preset":{"rename":{"from":"Mine","to":"Ours"}}})"),
            R"({"preset":{"rename":{"from":"Mine","to":"Ours"}}})");
  EXPECT_EQ(ask(R"({"get":{"presetinfo":{"name":null}}})"), R"({"get":{"presetinfo":{"name":"Ours"}}})");
  // Saved presets are listed after the four built-in ones.
  EXPECT_EQ(ask(R"({"preset":{"list":null}})"),
            R"({"preset":{"list":["Default","Gentle","Loud","R128","Ours"]}})");
  EXPECT_EQ(ask(R"({"preset":{"remove":"Ours"}})"), R"({"preset":{"remove":"Ours"}})");
  EXPECT_EQ(ask(R"({"preset":{"load":"Ours"}})"), R"({"error":"unknown preset: Ours"})");
}

TEST_F(JsonControl, LibraryStorageRefusesHostileNames) {
  // The empty name, the two dot names and names with a slash are refused, and the error repeats
  // the name as it was given.
  for (const char* name : {"", ".", "..", "../evil", "a/b", "/etc/passwd"}) {
    SCOPED_TRACE(name);
    const std::string request = std::string(R"({"preset":{"save":")") + name + "\"}}";
    EXPECT_EQ(ask(request), std::string(R"({"error":"bad preset name: )") + name + "\"}");
  }
}

TEST_F(JsonControl, ClientsOutliveTheirInstance) {
  // Only the instance goes; the client handle stays valid and must answer with an error until it
  // is deleted itself.
  instance_.reset();
  EXPECT_EQ(ask(R"({"get":null})"), R"({"error":"instance exited"})");
  EXPECT_EQ(vornix_NewClient(nullptr), nullptr);
}

}  // namespace
}  // namespace control_test
