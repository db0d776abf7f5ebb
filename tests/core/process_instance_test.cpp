// The instance holder against the real stand-in library, its call order taken
// from the library's call record.
#include "core/process_instance.h"

#include <gtest/gtest.h>

#include "support/free_port.h"
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <xmmintrin.h>

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <new>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/linked_library.h"

namespace vornix {
namespace {

// One test's call record: a fresh file named by VORNIX_STUB_CALL_LOG, and the
// knobs the test sets, all cleared at the end.
class HolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/holder-calls-XXXXXX";
    // Creates the file under a unique name, so the record starts empty; the library gets the name,
    // not the descriptor.
    const int fd = ::mkstemp(pattern);
    ASSERT_GE(fd, 0);
    ::close(fd);
    callLog_ = pattern;
    // Set before a holder exists, since the holder's constructor already makes a recorded call.
    setKnob("VORNIX_STUB_CALL_LOG", callLog_.c_str());
  }
  void TearDown() override {
    for (const auto& name : knobs_) ::unsetenv(name.c_str());
    std::remove(callLog_.c_str());
  }
  void setKnob(const char* name, const char* value) {
    ::setenv(name, value, 1);
    // Remembered so that TearDown clears exactly what the test set.
    knobs_.emplace_back(name);
  }
  // The recorded lines; `names` keeps only each line's first word.
  std::vector<std::string> calls(bool namesOnly = true) const {
    std::ifstream file(callLog_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) {
      // With namesOnly, "vornix_StartUpdateThread 0" becomes "vornix_StartUpdateThread".
      lines.push_back(namesOnly ? line.substr(0, line.find(' ')) : line);
    }
    return lines;
  }
  // Filters without sorting: order and repeats of the record survive, so the result can prove both
  // order and count. The comparison is exact, so the lines must come without their arguments.
  static std::vector<std::string> only(const std::vector<std::string>& lines,
                                       const std::vector<std::string>& wanted) {
    std::vector<std::string> kept;
    for (const auto& line : lines) {
      for (const auto& name : wanted) {
        if (line == name) kept.push_back(line);
      }
    }
    return kept;
  }

  std::string callLog_;
  std::vector<std::string> knobs_;
};

TEST_F(HolderTest, NeverCreatedHolderOnlyFreesItsParameters) {
  { ProcessInstance holder; }
  EXPECT_EQ(calls(), (std::vector<std::string>{"vornix_NewParameters", "vornix_FreeParameters"}));
}

TEST_F(HolderTest, StopsWebServerThenUpdateLoopThenInstanceThenParameters) {
  {
    ProcessInstance holder;
    ASSERT_TRUE(ProcessInstance::create(holder, {}, 0, 64));
    // Stored in the holder's field by hand, because create() starts no web server; from then on
    // the holder must stop it. -1 stands for no server.
    holder.webServer = linkedLibraryFunctions().vornix_Webserver(0, 0, holder.instance);
    ASSERT_NE(holder.webServer, -1);
  }
  // The update thread records its start whenever it runs; only the owner's
  // calls have a fixed order.
  EXPECT_EQ(only(calls(), {"vornix_NewParameters", "vornix_InitProcess3", "vornix_WaitUpdateThreadReady",
                           "vornix_Webserver_Stop", "vornix_StopUpdateThread", "vornix_ExitProcess",
                           "vornix_FreeParameters"}),
            (std::vector<std::string>{"vornix_NewParameters", "vornix_InitProcess3", "vornix_WaitUpdateThreadReady",
                                      "vornix_Webserver_Stop", "vornix_StopUpdateThread", "vornix_ExitProcess",
                                      "vornix_FreeParameters"}));
  // The loop's start is recorded on another thread, but it must fall between creation, which waits
  // until the loop is ready, and the stop.
  const auto started = only(calls(), {"vornix_InitProcess3", "vornix_StartUpdateThread", "vornix_StopUpdateThread"});
  EXPECT_EQ(started, (std::vector<std::string>{"vornix_InitProcess3", "vornix_StartUpdateThread",
                                               "vornix_StopUpdateThread"}));
}

TEST_F(HolderTest, WebServerThatDoesNotListenIsStillStopped) {
  setKnob("VORNIX_STUB_WEB_NO_LISTEN", "all");
  ProcessInstance holder;
  ASSERT_TRUE(ProcessInstance::create(holder, {}, 0, 64));
  holder.webServer =
      linkedLibraryFunctions().vornix_Webserver(testsupport::freeLoopbackTcpPort(), 0, holder.instance);
  ASSERT_NE(holder.webServer, -1);
  // Bit 0 reports the HTTP port. It is clear here although the handle is valid, and the handle
  // alone decides that a stop is due.
  EXPECT_EQ(linkedLibraryFunctions().vornix_Webserver_Status(holder.webServer) & 1, 0);
  holder.stop();
  // Back to -1, so that a further stop() finds no server to take down.
  EXPECT_EQ(holder.webServer, -1);
  EXPECT_EQ(only(calls(), {"vornix_Webserver_Stop", "vornix_StopUpdateThread"}),
            (std::vector<std::string>{"vornix_Webserver_Stop", "vornix_StopUpdateThread"}));
}

TEST_F(HolderTest, SecondStopAndDestructionDoNothingMore) {
  {
    ProcessInstance holder;
    ASSERT_TRUE(ProcessInstance::create(holder, {}, 0, 64));
    // The first stop clears instance and thread; the second one and the destructor find nothing
    // left to end, so the counts below stay at one.
    holder.stop();
    EXPECT_EQ(holder.instance, nullptr);
    EXPECT_FALSE(holder.updateThread.joinable());
    holder.stop();
  }
  const auto recorded = calls();
  EXPECT_EQ(only(recorded, {"vornix_StopUpdateThread"}).size(), 1u);
  EXPECT_EQ(only(recorded, {"vornix_ExitProcess"}).size(), 1u);
  EXPECT_EQ(only(recorded, {"vornix_FreeParameters"}).size(), 1u);
  EXPECT_EQ(recorded.back(), "vornix_FreeParameters");
}

TEST_F(HolderTest, MetadataBeforeCreationIsAppliedInOrderAfterCreationAtOnce) {
  ProcessInstance holder;
  // There is no instance yet, so the pairs wait in pendingMetadata. create() passes them on in
  // this order and empties the queue; GENRE, added later, goes straight to the library.
  holder.addMetadata("TITLE", "a");
  holder.addMetadata("ARTIST", "b");
  holder.addMetadata("ALBUM", "c");
  EXPECT_EQ(holder.pendingMetadata.size(), 3u);
  EXPECT_TRUE(only(calls(), {"vornix_SetMetadata"}).empty());
  ASSERT_TRUE(ProcessInstance::create(holder, {}, 0, 64));
  EXPECT_TRUE(holder.pendingMetadata.empty());
  holder.addMetadata("GENRE", "d");
  EXPECT_TRUE(holder.pendingMetadata.empty());
  std::vector<std::string> metadataLines;
  for (const auto& line : calls(false)) {
    // A prefix test: rfind from position 0 can match just at the start of the line.
    if (line.rfind("vornix_SetMetadata ", 0) == 0) metadataLines.push_back(line);
  }
  ASSERT_EQ(metadataLines.size(), 4u);
  const char* keys[] = {"TITLE", "ARTIST", "ALBUM", "GENRE"};
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_NE(metadataLines[i].find(keys[i]), std::string::npos);
  }
  // The queue is applied before the update loop starts.
  const auto order = only(calls(), {"vornix_InitProcess3", "vornix_SetMetadata", "vornix_StartUpdateThread"});
  const auto loopStart = std::find(order.begin(), order.end(), "vornix_StartUpdateThread");
  ASSERT_NE(loopStart, order.end());
  // vornix_InitProcess3 and the three queued pairs take positions 0 to 3, so the loop's start
  // comes at 4 or later.
  EXPECT_GE(loopStart - order.begin(), 4);
}

// A TCP port of 127.0.0.1 that was free a moment ago (the library takes a
// port number, not a socket, so it cannot be handed a bound one).
int freeTcpPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  // The port stays 0 from the initialisation, which asks the kernel to pick a free one;
  // getsockname then tells which. The function returns 0 if either call fails.
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  close(fd);
  return port;
}

bool acceptsTcp(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return connected;
}

TEST_F(HolderTest, UpdateLoopGetsTheJsonPortAndHooksRunAroundIt) {
  struct CountingHolder : ProcessInstance {
    // Atomic because the hooks run on the update thread while the test reads the values.
    std::atomic<int> starts{0};
    std::atomic<int> ends{0};
    std::atomic<bool> startOnOwnerThread{false};
    // Initialised with the holder, so it holds the id of the test's own thread.
    std::thread::id owner = std::this_thread::get_id();
    void onUpdateThreadStart() override {
      starts++;
      startOnOwnerThread = std::this_thread::get_id() == owner;
    }
    void onUpdateThreadEnd() override { ends++; }
  };
  const int port = freeTcpPort();
  ASSERT_NE(port, 0);
  for (const int jsonPort : {0, port}) {
    SCOPED_TRACE(jsonPort);
    // Starts a new record for the second round, so that one vornix_StartUpdateThread is expected
    // in each.
    std::remove(callLog_.c_str());
    CountingHolder holder;
    ASSERT_TRUE(ProcessInstance::create(holder, {}, jsonPort, 64));
    // No extra waiting is needed, as create() returns after the loop is ready and the start hook
    // runs before that.
    EXPECT_EQ(holder.starts, 1);
    if (jsonPort != 0) EXPECT_TRUE(acceptsTcp(jsonPort));
    // Stopped while the object is still a CountingHolder: in the base destructor a virtual call
    // would no longer reach the override of the end hook.
    holder.stop();
    EXPECT_EQ(holder.ends, 1);
    EXPECT_FALSE(holder.startOnOwnerThread);
    const std::vector<std::string> lines = calls(false);
    const std::vector<std::string> starts = only(calls(), {"vornix_StartUpdateThread"});
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "vornix_StartUpdateThread " + std::to_string(jsonPort)),
              lines.end());
  }
}

TEST_F(HolderTest, FailedInitLeavesNoInstanceAndOnlyParametersToFree) {
  setKnob("VORNIX_STUB_FAIL_INIT", "1");
  {
    ProcessInstance holder;
    // Queued to show that metadata is not sent when there is no instance to take it.
    holder.addMetadata("TITLE", "a");
    EXPECT_FALSE(ProcessInstance::create(holder, {}, 0, 64));
    EXPECT_EQ(holder.instance, nullptr);
    EXPECT_FALSE(holder.updateThread.joinable());
  }
  const auto recorded = calls();
  EXPECT_TRUE(only(recorded, {"vornix_ExitProcess", "vornix_StartUpdateThread", "vornix_SetMetadata"}).empty());
  EXPECT_EQ(recorded.back(), "vornix_FreeParameters");
}

TEST_F(HolderTest, NotReadyInstanceIsStillTakenDownByTheHolder) {
  setKnob("VORNIX_STUB_NEVER_READY", "1");
  {
    ProcessInstance holder;
    // create() reports the failure but cleans up nothing: instance and thread stay with the
    // holder, whose destructor takes them down in the usual order.
    EXPECT_FALSE(ProcessInstance::create(holder, {}, 0, 64));
    EXPECT_NE(holder.instance, nullptr);
    EXPECT_TRUE(holder.updateThread.joinable());
  }
  EXPECT_EQ(only(calls(), {"vornix_StopUpdateThread", "vornix_ExitProcess", "vornix_FreeParameters"}),
            (std::vector<std::string>{"vornix_StopUpdateThread", "vornix_ExitProcess", "vornix_FreeParameters"}));
}

TEST_F(HolderTest, LibraryWithoutInitProcess3MakesOnly64FrameInstances) {
  LibraryFunctions withoutInit3 = linkedLibraryFunctions();
  // A copy of the function table with one entry emptied plays a library that lacks the function;
  // the shared table stays as it was.
  withoutInit3.vornix_InitProcess3 = nullptr;
  {
    ProcessInstance holder(withoutInit3);
    // vornix_InitProcess2 is the fallback and serves 64 frames, so 128 is refused before any init
    // call, as the empty record below proves.
    EXPECT_FALSE(ProcessInstance::create(holder, {}, 0, 128));
    EXPECT_EQ(holder.instance, nullptr);
  }
  EXPECT_TRUE(only(calls(), {"vornix_InitProcess2", "vornix_InitProcess3"}).empty());
  {
    ProcessInstance holder(withoutInit3);
    ASSERT_TRUE(ProcessInstance::create(holder, {}, 0, 64));
    EXPECT_EQ(withoutInit3.vornix_GetProcessChunkFrames(holder.instance), 64u);
  }
  EXPECT_EQ(only(calls(), {"vornix_InitProcess2", "vornix_InitProcess3"}),
            (std::vector<std::string>{"vornix_InitProcess2"}));
}

TEST_F(HolderTest, LibraryWithoutSetMetadataDropsTheQueue) {
  LibraryFunctions withoutMetadata = linkedLibraryFunctions();
  withoutMetadata.vornix_SetMetadata = nullptr;
  ProcessInstance holder(withoutMetadata);
  holder.addMetadata("TITLE", "a");
  ASSERT_TRUE(ProcessInstance::create(holder, {}, 0, 64));
  // With an instance but no function to call, the pair is dropped; it must neither be queued nor
  // lead to a call through the null pointer.
  holder.addMetadata("TITLE", "b");
  EXPECT_TRUE(holder.pendingMetadata.empty());
  EXPECT_TRUE(only(calls(), {"vornix_SetMetadata"}).empty());
}

ParametersHandle noParameters() { return nullptr; }

TEST_F(HolderTest, NullParametersHandleIsOutOfMemory) {
  LibraryFunctions failing = linkedLibraryFunctions();
  failing.vornix_NewParameters = noParameters;
  // The constructor throws, so no holder comes into being and its destructor does not run.
  EXPECT_THROW(ProcessInstance holder(failing), std::bad_alloc);
}

// Every program links vornix_flush_denormals, and so does this test.
TEST(FlushDenormals, SetBeforeMainAndInheritedByNewThreads) {
  // Two bits of the SSE control register: 0x8000 flushes denormal results to zero, 0x0040 treats
  // denormal inputs as zero.
  constexpr unsigned kFlushBits = 0x8040;
  EXPECT_EQ(_mm_getcsr() & kFlushBits, kFlushBits);
  unsigned threadBits = 0;
  // The new thread sets nothing itself, so the bits must come from the thread that created it.
  std::thread([&] { threadBits = _mm_getcsr() & kFlushBits; }).join();
  EXPECT_EQ(threadBits, kFlushBits);
  // volatile keeps the compiler from working out the product itself, where the register has no
  // effect. The smallest normal float is about 1.18e-38, so the exact product, 1.0e-41, would be a
  // denormal and not zero.
  volatile float smallest = 1.0e-38f;
  volatile float product = smallest * 1.0e-3f;  // a denormal without FTZ
  EXPECT_EQ(product, 0.0f);
}

}  // namespace
}  // namespace vornix
