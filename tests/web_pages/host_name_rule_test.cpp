// Without a login, POST /json is taken only under a Host that names this
// machine (an address, localhost, its own host names): a foreign name
// re-pointed at the machine (DNS rebinding) is refused even with a matching
// Origin. With a login the Host is not restricted. Plain HTTP and pages in
// headless Chromium, on a program's own server and through web-relay.
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "support/headless_chromium.h"
#include "web_programs.h"

namespace web_pages {
namespace {

using vornix::testsupport::HeadlessChromium;

// Looked for in the 403 body and in the page's status element. It is also pasted into a
// single-quoted JavaScript string, so it must not contain an apostrophe.
constexpr const char* kRefusalText = "configure a login";

// One Host header and the verdict expected for it, tried on the program and through the relay.
struct HostCase {
  const char* name;
  std::string host;  // "{name}" stands for the machine's host name; the port is added
  // False sends the host exactly as written, for a missing or malformed port and for a bare IPv6
  // address, where an added port would be ambiguous.
  bool portAdded;
  bool taken;
};

// Found by GoogleTest through argument-dependent lookup, so that it prints the case's name instead
// of the raw bytes of the struct.
void PrintTo(const HostCase& c, std::ostream* os) { *os << c.name; }

// Replaces the first "{name}" (6 characters) before the port is added: on a machine called "box",
// "{name}.evil.example" with port 8080 becomes "box.evil.example:8080".
std::string hostFor(const HostCase& c, int port) {
  std::string host = c.host;
  if (const auto at = host.find("{name}"); at != std::string::npos) host.replace(at, 6, machineHostName());
  return c.portAdded ? host + ":" + std::to_string(port) : host;
}

class HostNameRuleTest : public ::testing::TestWithParam<HostCase> {};

TEST_P(HostNameRuleTest, PostIsTakenOnlyUnderThisMachinesNamesWithoutLogin) {
  const HostCase& c = GetParam();
  ProcessorProgram processor;
  ASSERT_TRUE(processor.ready()) << processor.log();
  RelayProgram relay(processor.jsonPort());
  ASSERT_TRUE(relay.ready()) << relay.log();

  // Each pass sends its own value, -39 to the program and -38 through the relay, so a gain left by
  // the first pass cannot satisfy the second.
  double gain = -40;
  for (const int port : {processor.httpPort(), relay.httpPort()}) {
    SCOPED_TRACE(port == relay.httpPort() ? "through the relay" : "on the program");
    const std::string host = hostFor(c, port);
    // Read directly from the processor, behind both HTTP servers, so the check does not depend on
    // the server under test.
    const double before = gainOnJsonPort(processor.jsonPort());
    gain += 1;
    // The Origin is built from the same host, so a refusal cannot come from a mismatch between the
    // two.
    const auto answer = postJson(port, host, R"({"set":{"in":{"gain":)" + std::to_string(int(gain)) + "}}}",
                                 "http://" + host);
    if (c.taken) {
      EXPECT_EQ(answer.status, 200) << answer.body;
      EXPECT_EQ(gainOnJsonPort(processor.jsonPort()), gain);
    } else {
      EXPECT_EQ(answer.status, 403);
      EXPECT_NE(answer.body.find(kRefusalText), std::string::npos) << answer.body;
      EXPECT_EQ(gainOnJsonPort(processor.jsonPort()), before) << "nothing may change";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, HostNameRuleTest,
    ::testing::Values(HostCase{"ForeignName", "evil.example", true, false},
                      HostCase{"ForeignNameWithoutPort", "evil.example", false, false},
                      HostCase{"LoopbackAddress", "127.0.0.1", true, true},
                      HostCase{"OtherIpv4Address", "192.0.2.7", true, true},
                      HostCase{"Ipv6Address", "[::1]", true, true},
                      HostCase{"Localhost", "localhost", true, true},
                      HostCase{"LocalhostInCapitals", "LocalHost", true, true},
                      HostCase{"LocalhostWithFinalDot", "localhost.", true, true},
                      HostCase{"MachineName", "{name}", true, true},
                      HostCase{"LocalhostAsSubdomain", "localhost.evil.example", true, false},
                      HostCase{"AddressAsSubdomain", "127.0.0.1.evil.example", true, false},
                      HostCase{"MachineNameAsSubdomain", "{name}.evil.example", true, false},
                      HostCase{"UnbracketedIpv6", "::1", false, false},
                      HostCase{"PortNotANumber", "127.0.0.1:http", false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Sends the same body twice per port, first without and then with the login. The 401 shows that
// the login is what decides here, not the Host, which would have given a 403.
TEST(HostNameRuleWithLoginTest, ForeignNameIsTakenWithTheLogin) {
  const std::vector<EnvironmentChange> login = {{"ADMIN_USER", "operator"}, {"ADMIN_SECRET", "s3cret"}};
  ProcessorProgram processor(login);
  ASSERT_TRUE(processor.ready()) << processor.log();
  RelayProgram relay(processor.jsonPort(), login);
  ASSERT_TRUE(relay.ready()) << relay.log();
  // Counts down, -11 on the program and -12 through the relay, so each pass has to make its own
  // change.
  double gain = -10;
  for (const int port : {processor.httpPort(), relay.httpPort()}) {
    const std::string host = "evil.example:" + std::to_string(port);
    gain -= 1;
    const std::string body = R"({"set":{"in":{"gain":)" + std::to_string(int(gain)) + "}}}";
    EXPECT_EQ(postJson(port, host, body, "http://" + host).status, 401) << "no login given";
    const auto answer = postJson(port, host, body, "http://" + host, basicAuthorization("operator", "s3cret"));
    EXPECT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(gainOnJsonPort(processor.jsonPort()), gain);
  }
}

// Pages in headless Chromium at each name this machine goes by. Every name
// resolves to 127.0.0.1 inside the browser.
class HostNamePagesTest : public ::testing::Test {
 protected:
  // A skip in SetUp also keeps the test body from running, so the tests below need no check of
  // their own.
  void SetUp() override {
    if (!HeadlessChromium::available()) GTEST_SKIP() << HeadlessChromium::kProgram << " is not installed";
  }

  static std::vector<std::string> loopbackNames() { return {machineHostName(), "evil.example"}; }

  // Opens the page, waits until it shows the state, moves the gain slider.
  static void moveSliderOnPage(HeadlessChromium& browser, const std::string& url, int gain) {
    // A fatal assertion in this helper returns only from the helper; the caller carries on to its
    // own check of the gain.
    const auto page = browser.openPage(url);
    ASSERT_TRUE(page.has_value()) << browser.failure();
    ASSERT_EQ(browser.waitForValue(*page, "document.getElementById('presetname').textContent", "Default", 10s),
              "Default")
        << url << "\n" << browser.log();
    // Setting a value from script fires no event, so the change event is dispatched by hand to run
    // the page's handler. The function returns true to give the assertion a definite value: an
    // exception would yield nullopt instead.
    ASSERT_EQ(browser.evaluate(*page, "(() => { const g = document.getElementById('gain'); g.value = '" +
                                          std::to_string(gain) +
                                          "'; g.dispatchEvent(new Event('change')); return true; })()"),
              nlohmann::json(true));
    // The status can be empty before the request has been answered, so this alone does not prove
    // the change; callers also read the gain from the JSON port.
    EXPECT_EQ(browser.waitForValue(*page, "document.getElementById('status').textContent", "", 2s), "") << url;
  }
};

TEST_F(HostNamePagesTest, PagesWorkAtTheAddressLocalhostAndTheMachineName) {
  ProcessorProgram processor;
  ASSERT_TRUE(processor.ready()) << processor.log();
  HeadlessChromium browser(loopbackNames());
  ASSERT_TRUE(browser.ready()) << browser.failure() << "\n" << browser.log();
  int gain = -20;
  for (const std::string& host : {std::string("127.0.0.1"), std::string("localhost"), machineHostName()}) {
    SCOPED_TRACE(host);
    // Gives -17, -14 and -11, a new value for each host name.
    gain += 3;
    moveSliderOnPage(browser, "http://" + host + ":" + std::to_string(processor.httpPort()) + "/", gain);
    // The page sends its request on its own time, so the gain is polled for up to two seconds; the
    // expectation after the loop reports a change that did not arrive.
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (gainOnJsonPort(processor.jsonPort()) != gain && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(gainOnJsonPort(processor.jsonPort()), gain);
  }
}

TEST_F(HostNamePagesTest, PageUnderAForeignNameIsRefusedWithoutLogin) {
  ProcessorProgram processor;
  ASSERT_TRUE(processor.ready()) << processor.log();
  HeadlessChromium browser(loopbackNames());
  ASSERT_TRUE(browser.ready()) << browser.failure() << "\n" << browser.log();
  const auto page = browser.openPage("http://evil.example:" + std::to_string(processor.httpPort()) + "/");
  ASSERT_TRUE(page.has_value()) << browser.failure();
  // Evaluates to true or false in the page, so waitForValue can poll for a plain true while the
  // rest of the status text stays free.
  const std::string shown = "document.getElementById('status').textContent.includes('" +
                            std::string(kRefusalText) + "')";
  // The refusal has to appear before the slider is touched, so it comes from what the page does
  // while loading.
  EXPECT_EQ(browser.waitForValue(*page, shown, true, 10s), true) << browser.log();
  ASSERT_EQ(browser.evaluate(*page, "(() => { const g = document.getElementById('gain'); g.value = '-33'; "
                                    "g.dispatchEvent(new Event('change')); return true; })()"),
            nlohmann::json(true));
  // A change that must not happen cannot be polled for, so the request gets a fixed time to arrive
  // before the gain is read.
  std::this_thread::sleep_for(500ms);
  // The processor was started for this test and nothing else sets its gain, so it must still be at
  // the initial 0 and not at -33.
  EXPECT_EQ(gainOnJsonPort(processor.jsonPort()), 0) << "nothing may change";
}

// A login given in the page's URL, under a foreign name too: requests built
// from the page's origin carry no credentials in their URL, and the browser
// adds the login it was given.
TEST_F(HostNamePagesTest, PageOpenedWithTheLoginInItsUrlWorks) {
  const std::vector<EnvironmentChange> login = {{"ADMIN_USER", "operator"}, {"ADMIN_SECRET", "s3cret"}};
  ProcessorProgram processor(login);
  ASSERT_TRUE(processor.ready()) << processor.log();
  RelayProgram relay(processor.jsonPort(), login);
  ASSERT_TRUE(relay.ready()) << relay.log();
  HeadlessChromium browser(loopbackNames());
  ASSERT_TRUE(browser.ready()) << browser.failure() << "\n" << browser.log();
  int gain = -30;
  // Four combinations of port and host, with gains -28, -26, -24 and -22. Each is a separate
  // origin to the browser, so each URL has to bring the login itself.
  for (const int port : {processor.httpPort(), relay.httpPort()}) {
    for (const char* host : {"127.0.0.1", "evil.example"}) {
      SCOPED_TRACE(std::string(host) + ":" + std::to_string(port));
      gain += 2;
      moveSliderOnPage(browser, "http://operator:s3cret@" + std::string(host) + ":" + std::to_string(port) + "/",
                       gain);
      const auto deadline = std::chrono::steady_clock::now() + 2s;
      while (gainOnJsonPort(processor.jsonPort()) != gain && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
      }
      EXPECT_EQ(gainOnJsonPort(processor.jsonPort()), gain);
    }
  }
}

}  // namespace
}  // namespace web_pages
