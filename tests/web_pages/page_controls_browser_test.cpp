// The page's controls in headless Chromium when requests fail or are slow and
// while the preset list is renewed: what the page shows comes back to the
// processor's state, a choice in the list is kept, and polls never pile up.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "support/headless_chromium.h"
#include "web_programs.h"

namespace web_pages {
namespace {

using vornix::testsupport::HeadlessChromium;

// The page asks for the state every 2 s; the margin covers a loaded machine.
constexpr auto kShownWithin = 4s;
constexpr const char* kSliderValue = "document.getElementById('gain').value";
constexpr const char* kChosenPreset = "document.getElementById('presetlist').value";
// Whether the list holds each of these names (the factory presets come first).
std::string listed(const std::vector<std::string>& names) {
  std::string expression = "(() => { const listed = [...document.getElementById('presetlist').options].map(o => o.value); "
                           "return " + nlohmann::json(names).dump() + ".every(n => listed.includes(n)); })()";
  return expression;
}

class PageControlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HeadlessChromium::available()) GTEST_SKIP() << HeadlessChromium::kProgram << " is not installed";
    ASSERT_TRUE(processor_.ready()) << processor_.log();
    browser_ = std::make_unique<HeadlessChromium>();
    ASSERT_TRUE(browser_->ready()) << browser_->failure() << "\n" << browser_->log();
  }

  void openPage() {
    const auto session = browser_->openPage("http://127.0.0.1:" + std::to_string(processor_.httpPort()) + "/");
    ASSERT_TRUE(session.has_value()) << browser_->failure();
    page_ = *session;
    ASSERT_EQ(browser_->waitForValue(page_, kSliderValue, "0", 10s), "0") << browser_->log();
  }

  ProcessorProgram processor_;
  std::unique_ptr<HeadlessChromium> browser_;
  std::string page_;
};

TEST_F(PageControlsTest, SliderMovedWhileTheRequestFailsReturnsToTheProcessorsValue) {
  openPage();
  // The next request fails as with the network down; the slider's change
  // event makes that request at once.
  const auto moved = browser_->evaluate(page_, R"((() => {
    const real = window.fetch;
    window.fetch = () => { window.fetch = real; return Promise.reject(new Error("offline")); };
    const gain = document.getElementById("gain");
    gain.value = "-3";
    gain.dispatchEvent(new Event("change"));
    return gain.value;
  })())");
  ASSERT_EQ(moved, nlohmann::json("-3"));
  EXPECT_EQ(browser_->waitForValue(page_, kSliderValue, "0", kShownWithin), "0");
  EXPECT_EQ(gainOnJsonPort(processor_.jsonPort()), 0);
}

TEST_F(PageControlsTest, ChosenPresetStaysChosenWhenTheListIsRenewed) {
  for (const char* name : {"Alpha", "Beta"}) {
    ASSERT_TRUE(askJsonPort(processor_.jsonPort(), std::string(R"({"preset":{"save":")") + name + "\"}}"));
  }
  openPage();
  ASSERT_EQ(browser_->waitForValue(page_, listed({"Alpha", "Beta"}), true, 10s), nlohmann::json(true));
  ASSERT_EQ(browser_->evaluate(page_, "document.getElementById('presetlist').value = 'Beta'"),
            nlohmann::json("Beta"));

  // Saved elsewhere: the current preset changes and every page renews its list.
  ASSERT_TRUE(askJsonPort(processor_.jsonPort(), R"({"preset":{"save":"Evening"}})"));
  ASSERT_EQ(browser_->waitForValue(page_, listed({"Evening"}), true, kShownWithin), nlohmann::json(true));
  EXPECT_EQ(browser_->evaluate(page_, kChosenPreset), nlohmann::json("Beta"));
}

TEST_F(PageControlsTest, SlowAnswersDoNotPileUpPolls) {
  openPage();
  // Every request from now on takes 5 s to start, longer than two poll periods.
  ASSERT_EQ(browser_->evaluate(page_, R"((() => {
    window.requestsAtOnce = 0;
    window.mostAtOnce = 0;
    const real = window.fetch;
    window.fetch = (...request) => {
      window.mostAtOnce = Math.max(window.mostAtOnce, ++window.requestsAtOnce);
      return new Promise((resolve) => setTimeout(resolve, 5000))
          .then(() => real(...request))
          .finally(() => { --window.requestsAtOnce; });
    };
    return true;
  })())"),
            nlohmann::json(true));
  std::this_thread::sleep_for(7s);
  EXPECT_EQ(browser_->evaluate(page_, "window.mostAtOnce"), nlohmann::json(1));
}

}  // namespace
}  // namespace web_pages
