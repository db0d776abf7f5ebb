// The browser helper itself: nothing of the browser outlives it, and when the
// browser dies under it, calls fail instead of ending the test process.
#include "support/headless_chromium.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace web_pages {
namespace {

using namespace std::chrono_literals;
using vornix::testsupport::HeadlessChromium;

std::vector<pid_t> childrenOfThisProcess() {
  std::vector<pid_t> children;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "children");
    pid_t pid = 0;
    while (in >> pid) children.push_back(pid);
  }
  return children;
}

// Processes of that group that are not zombies.
int livingMembersOfGroup(pid_t group) {
  int living = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    std::ifstream in(entry.path() / "stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    // pid (comm) state ppid pgrp ...; comm may hold spaces and brackets.
    const auto commEnd = line.rfind(')');
    if (commEnd == std::string::npos) continue;
    std::istringstream fields(line.substr(commEnd + 1));
    char state = 0;
    pid_t parent = 0;
    pid_t processGroup = 0;
    if (fields >> state >> parent >> processGroup && processGroup == group && state != 'Z') ++living;
  }
  return living;
}

bool waitUntilNoLivingMembers(pid_t group) {
  for (int i = 0; i < 250; ++i) {
    if (livingMembersOfGroup(group) == 0) return true;
    std::this_thread::sleep_for(20ms);
  }
  return livingMembersOfGroup(group) == 0;
}

// The browser's pid, which is also its process group.
pid_t browserPid() {
  const auto children = childrenOfThisProcess();
  return children.size() == 1 ? children.front() : -1;
}

TEST(HeadlessChromiumTest, NothingOfTheBrowserOutlivesTheObject) {
  if (!HeadlessChromium::available()) GTEST_SKIP() << HeadlessChromium::kProgram << " is not installed";
  pid_t group = -1;
  {
    HeadlessChromium browser;
    ASSERT_TRUE(browser.ready()) << browser.failure() << "\n" << browser.log();
    ASSERT_TRUE(browser.openPage("about:blank").has_value()) << browser.failure();
    group = browserPid();
    ASSERT_GT(group, 0);
  }
  EXPECT_TRUE(waitUntilNoLivingMembers(group)) << "processes of the browser left behind";
}

TEST(HeadlessChromiumTest, CallsToABrowserThatDiedFailWithoutEndingTheTest) {
  if (!HeadlessChromium::available()) GTEST_SKIP() << HeadlessChromium::kProgram << " is not installed";
  HeadlessChromium browser;
  ASSERT_TRUE(browser.ready()) << browser.failure() << "\n" << browser.log();
  const auto page = browser.openPage("about:blank");
  ASSERT_TRUE(page.has_value()) << browser.failure();
  const pid_t group = browserPid();
  ASSERT_GT(group, 0);
  // All of it, so that nothing reads the command pipe any more.
  ASSERT_EQ(::kill(-group, SIGKILL), 0);
  ASSERT_TRUE(waitUntilNoLivingMembers(group));

  EXPECT_FALSE(browser.evaluate(*page, "1").has_value());
}

}  // namespace
}  // namespace web_pages
