// Several pages of the web interface open at once in headless Chromium, on a
// program's own web server and through web-relay: each change, whoever makes
// it, reaches every open page within its poll period.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <sstream>

#include "support/headless_chromium.h"
#include "web_programs.h"

namespace web_pages {
namespace {

using vornix::testsupport::HeadlessChromium;
using Clock = std::chrono::steady_clock;

// The page asks for the state every 2 s; the margin covers a loaded machine.
constexpr auto kPollPeriod = 2s;
constexpr auto kShownWithin = kPollPeriod + 2s;
constexpr const char* kShownGain = "document.getElementById('gainvalue').textContent";
constexpr const char* kShownPresetAndEveningListed =
    "document.getElementById('presetname').textContent + ' ' + "
    "[...document.getElementById('presetlist').options].some(o => o.value === 'Evening')";

// As the page shows it: -30, -7.5.
std::string gainText(double gain) {
  std::ostringstream text;
  text << gain;
  return text.str();
}

// Moves the page's gain slider as a user would (its change event posts it).
std::string moveSliderTo(double gain) {
  return "(() => { const g = document.getElementById('gain'); g.value = '" + gainText(gain) +
         "'; g.dispatchEvent(new Event('change')); return true; })()";
}

struct PagesCase {
  const char* name;
  bool throughRelay;
  int pages;
};

void PrintTo(const PagesCase& c, std::ostream* os) { *os << c.name; }

class PageUpdatesTest : public ::testing::TestWithParam<PagesCase> {
 protected:
  void SetUp() override {
    if (!HeadlessChromium::available()) GTEST_SKIP() << HeadlessChromium::kProgram << " is not installed";
  }
};

TEST_P(PageUpdatesTest, EveryOpenPageShowsEveryChange) {
  const PagesCase& c = GetParam();
  ProcessorProgram processor;
  ASSERT_TRUE(processor.ready()) << processor.log();
  std::unique_ptr<RelayProgram> relay;
  int pagePort = processor.httpPort();
  if (c.throughRelay) {
    relay = std::make_unique<RelayProgram>(processor.jsonPort());
    ASSERT_TRUE(relay->ready()) << relay->log();
    pagePort = relay->httpPort();
  }

  HeadlessChromium browser;
  ASSERT_TRUE(browser.ready()) << browser.failure() << "\n" << browser.log();
  std::vector<std::string> pages;
  for (int i = 0; i < c.pages; ++i) {
    const auto session = browser.openPage("http://127.0.0.1:" + std::to_string(pagePort) + "/");
    ASSERT_TRUE(session.has_value()) << browser.failure();
    pages.push_back(*session);
  }
  for (const auto& page : pages) {
    ASSERT_EQ(browser.waitForValue(page, kShownGain, "0", 10s), "0") << browser.log();
  }

  // Changes from outside through the JSON port, then one made on a page.
  const double outsideGains[] = {-30, -25, -20, -7.5};
  auto slowest = Clock::duration::zero();
  const auto expectEveryPageShows = [&](double gain) {
    const auto changed = Clock::now();
    for (size_t i = 0; i < pages.size(); ++i) {
      const auto left = kShownWithin - (Clock::now() - changed);
      EXPECT_EQ(browser.waitForValue(pages[i], kShownGain, gainText(gain),
                                     std::chrono::duration_cast<std::chrono::milliseconds>(left)),
                gainText(gain))
          << "page " << i << " after the change to " << gain;
    }
    slowest = std::max(slowest, Clock::now() - changed);
  };
  for (const double gain : outsideGains) {
    ASSERT_TRUE(askJsonPort(processor.jsonPort(), R"({"set":{"in":{"gain":)" + gainText(gain) + "}}}"));
    expectEveryPageShows(gain);
  }
  ASSERT_EQ(browser.evaluate(pages.back(), moveSliderTo(-3)), nlohmann::json(true));
  expectEveryPageShows(-3);
  EXPECT_EQ(gainOnJsonPort(processor.jsonPort()), -3);

  // A preset saved elsewhere becomes the current one and joins every list.
  ASSERT_TRUE(askJsonPort(processor.jsonPort(), R"({"preset":{"save":"Evening"}})"));
  const auto saved = Clock::now();
  for (size_t i = 0; i < pages.size(); ++i) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(kShownWithin - (Clock::now() - saved));
    EXPECT_EQ(browser.waitForValue(pages[i], kShownPresetAndEveningListed, "Evening true", left),
              "Evening true")
        << "page " << i;
  }
  std::cout << "slowest change to reach every page: "
            << std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count() << " ms\n";
}

INSTANTIATE_TEST_SUITE_P(Pages, PageUpdatesTest,
                         ::testing::Values(PagesCase{"TwoPagesOnTheProgram", false, 2},
                                           PagesCase{"ThreePagesOnTheProgram", false, 3},
                                           PagesCase{"TwoPagesThroughTheRelay", true, 2},
                                           PagesCase{"ThreePagesThroughTheRelay", true, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace web_pages
