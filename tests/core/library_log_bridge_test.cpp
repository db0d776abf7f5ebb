/*
 * Checks the callback that carries the library's log messages into a replaceable function. The
 * fixture installs a function that collects level and text under a mutex; the tests call the
 * callback directly or register it with the library and let a running instance produce messages.
 */
#include "core/library_log_bridge.h"

#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/linked_library.h"

namespace vornix {
namespace {

class LibraryLogBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    libraryLogFunction = [this](int level, const std::string& text) {
      std::lock_guard lock(mutex_);
      received_.emplace_back(level, text);
    };
  }
  void TearDown() override {
    // Unregisters first, so the library no longer calls in while the function is being emptied.
    linkedLibraryFunctions().vornix_SetLoggerCallback(nullptr);
    libraryLogFunction = nullptr;
  }
  std::vector<std::pair<int, std::string>> received() {
    std::lock_guard lock(mutex_);
    return received_;
  }

  std::mutex mutex_;
  std::vector<std::pair<int, std::string>> received_;
};

TEST_F(LibraryLogBridgeTest, PassesLevelAndTextUnchanged) {
  // Includes empty text and a line break, neither of which may be altered on the way.
  const std::pair<int, const char*> cases[] = {{1, "fatal"}, {4, "info line"}, {10, ""}, {9, "with\nnewline"}};
  for (const auto& [level, text] : cases) libraryLogCallback(level, text);
  const auto got = received();
  ASSERT_EQ(got.size(), std::size(cases));
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].first, cases[i].first);
    EXPECT_EQ(got[i].second, cases[i].second);
  }
}

TEST_F(LibraryLogBridgeTest, NullTextArrivesEmpty) {
  libraryLogCallback(3, nullptr);
  ASSERT_EQ(received().size(), 1u);
  EXPECT_EQ(received()[0].second, "");
}

TEST_F(LibraryLogBridgeTest, NothingIsThrownBackIntoTheLibrary) {
  // An exception must not pass through the library's own frames, so the callback swallows it and
  // the message is lost.
  libraryLogFunction = [](int, const std::string&) { throw std::runtime_error("sink broken"); };
  EXPECT_NO_THROW(libraryLogCallback(2, "lost"));
  libraryLogFunction = nullptr;
  // An empty function throws when called; this too must stay inside.
  EXPECT_NO_THROW(libraryLogCallback(2, "nobody listens"));
}

TEST_F(LibraryLogBridgeTest, CarriesTheLibrarysOwnMessagesFromItsThreads) {
  const LibraryFunctions& library = linkedLibraryFunctions();
  // The highest level, so that a plain start and stop yields messages.
  library.vornix_SetLogSeverity(10);
  library.vornix_SetLoggerCallback(libraryLogCallback);
  ParametersHandle parameters = library.vornix_NewParameters();
  ProcessHandle instance = library.vornix_InitProcess3("", parameters, 64);
  ASSERT_NE(instance, nullptr);
  // The loop runs until it is stopped, hence its own thread, joined before the instance ends.
  std::thread updateLoop([&] { library.vornix_StartUpdateThread(instance, 0); });
  library.vornix_WaitUpdateThreadReady(instance, 5000);
  library.vornix_StopUpdateThread(instance);
  updateLoop.join();
  library.vornix_ExitProcess(instance);
  library.vornix_FreeParameters(parameters);
  const auto got = received();
  ASSERT_FALSE(got.empty());
  for (const auto& [level, text] : got) {
    EXPECT_GE(level, 1);
    EXPECT_LE(level, 10);
  }
}

}  // namespace
}  // namespace vornix
