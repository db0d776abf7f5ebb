// JACK clients of the tests: a feeder that plays a known stereo signal and a
// recorder that captures two ports. Both note the JACK frame time at which
// they started, so a recording can be lined up with the signal exactly.
#pragma once

#include <jack/jack.h>

#include <atomic>
#include <cstddef>
#include <string>
#include <vector>

namespace vornix::test {

// Frame `frame` of channel `channel` (0 left, 1 right) of the test signal:
// deterministic noise whose magnitude stays within 0.1..0.5, so no sample is
// zero and the peaks stay well below a -1 dBFS limiter ceiling.
float testSignal(std::size_t frame, std::size_t channel);

// One client on the named server; closed by the destructor.
class TestJackClient {
 public:
  TestJackClient(const std::string& clientName, const std::string& serverName);
  ~TestJackClient();
  TestJackClient(const TestJackClient&) = delete;
  TestJackClient& operator=(const TestJackClient&) = delete;

  jack_client_t* handle() const { return client_; }
  bool portExists(const std::string& fullName) const;
  // Full names of the ports connected to fullName.
  std::vector<std::string> connections(const std::string& fullName) const;
  bool connect(const std::string& source, const std::string& destination) const;
  void activate();

 private:
  jack_client_t* client_ = nullptr;
};

class SignalFeeder {
 public:
  SignalFeeder(const std::string& clientName, const std::string& serverName);
  // Outputs silence until started, then the test signal from frame 0.
  void start() { startRequested_.store(true, std::memory_order_release); }
  std::string portName(std::size_t channel) const;  // "<client>:out_<n>"
  // Valid once started() is true.
  bool started() const { return started_.load(std::memory_order_acquire); }
  jack_nframes_t startFrameTime() const { return startFrameTime_; }
  // Process cycles run so far. A new connection reaches the real-time graph
  // a cycle or so after jack_connect returns: tests wait a few cycles.
  unsigned cycles() const { return cycles_.load(std::memory_order_acquire); }

 private:
  static int process(jack_nframes_t nframes, void* self) noexcept;

  TestJackClient client_;
  jack_port_t* ports_[2] = {};
  std::atomic<unsigned> cycles_{0};
  std::atomic<bool> startRequested_{false};
  std::atomic<bool> started_{false};
  jack_nframes_t startFrameTime_ = 0;
  std::size_t framesPlayed_ = 0;  // process thread only
};

class SignalRecorder {
 public:
  SignalRecorder(const std::string& clientName, const std::string& serverName, std::size_t capacityFrames);
  // Records from the next cycle on until the capacity is full.
  void start() { startRequested_.store(true, std::memory_order_release); }
  std::string portName(std::size_t channel) const;  // "<client>:in_<n>"
  bool full() const { return full_.load(std::memory_order_acquire); }
  // Valid once full() is true.
  jack_nframes_t startFrameTime() const { return startFrameTime_; }
  const std::vector<float>& channel(std::size_t index) const { return recorded_[index]; }

 private:
  static int process(jack_nframes_t nframes, void* self) noexcept;

  TestJackClient client_;
  jack_port_t* ports_[2] = {};
  std::vector<float> recorded_[2];
  std::atomic<bool> startRequested_{false};
  std::atomic<bool> full_{false};
  bool recording_ = false;  // process thread only
  jack_nframes_t startFrameTime_ = 0;
  std::size_t framesRecorded_ = 0;
};

}  // namespace vornix::test
