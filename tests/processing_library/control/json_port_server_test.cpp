// The JSON port's idle timeout, on a server made with a short one (the
// library's own is a minute), linked from the library's objects directly.
#include <gtest/gtest.h>
#include <sys/eventfd.h>

#include <stop_token>

#include "control/json_port_server.h"
#include "control/memory_preset_store.h"
#include "control_test_support.h"

namespace control_test {
namespace {

using namespace std::chrono_literals;
using vornix::stub::JsonPortServer;

// Runs a JsonPortServer on its own thread while the test talks to it through three sockets: one
// silent, one with half a line sent, one asking steadily. SetUp listens before that thread starts,
// so the port is known when clients connect. The thread then calls serve in 20 ms rounds until
// TearDown asks it to stop.
class ShortIdleTimeout : public ::testing::Test {
 protected:
  static constexpr auto kIdle = 300ms;

  void SetUp() override {
    ASSERT_TRUE(server_.listen(0));
    driver_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) server_.serve(wake_, 20ms);
    });
  }
  void TearDown() override {
    // Nothing here writes to wake_, so the loop sees the request once its current serve call
    // returns. The join must precede closing wake_, which serve still uses.
    driver_.request_stop();
    driver_.join();
    ::close(wake_);
  }

  JsonPortServer server_{std::make_shared<vornix::stub::InstanceControl>(
                             vornix::stub::ControlConfig{}, std::make_shared<vornix::stub::Processor>(64, 240),
                             std::make_unique<vornix::stub::MemoryPresetStore>()),
                         kIdle};
  int wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  std::jthread driver_;
};

TEST_F(ShortIdleTimeout, SilentClientsGoAndTalkingOnesStay) {
  LineClient silent(server_.port());
  LineClient halfLine(server_.port());
  LineClient talking(server_.port());
  ASSERT_TRUE(silent.connected() && halfLine.connected() && talking.connected());
  const auto begin = std::chrono::steady_clock::now();
  ASSERT_TRUE(halfLine.send(R"({"get":)"));
  // Ten pauses of 100 ms outlast the 300 ms timeout threefold, yet each pause alone stays well
  // below it.
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(talking.request(R"({"get":{"in":null}})"), R"({"get":{"in":{"gain":0}}})");
    std::this_thread::sleep_for(kIdle / 3);
  }
  EXPECT_TRUE(silent.closedByPeer(2s));
  EXPECT_TRUE(halfLine.closedByPeer(2s));
  EXPECT_GE(std::chrono::steady_clock::now() - begin, kIdle);
  EXPECT_EQ(talking.request(R"({"get":{"in":null}})"), R"({"get":{"in":{"gain":0}}})");
}

}  // namespace
}  // namespace control_test
