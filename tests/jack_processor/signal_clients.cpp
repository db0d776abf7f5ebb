/*
 * Produces a reproducible stereo noise signal and runs the two JACK clients that play and capture
 * it. Each client sets its callback, registers two ports and only then activates, after which
 * JACK's process thread calls process() once per cycle. The test thread asks for a start through
 * an atomic flag; the process thread answers with a second flag that publishes the start frame
 * time and, in the recorder, the captured samples. Subtracting the two start times lines a
 * recording up with testSignal().
 */
#include "signal_clients.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>

namespace vornix::test {

float testSignal(std::size_t frame, std::size_t channel) {
  // A 32-bit integer hash of (frame, channel): cheap, deterministic noise.
  std::uint32_t x = static_cast<std::uint32_t>(frame * 2 + channel) * 0x9E3779B9u + 0x7F4A7C15u;
  // The shifts and multiplications spread each input bit over the word, so neighbouring frames and
  // the two channels get unrelated values.
  x ^= x >> 16;
  x *= 0x85EBCA6Bu;
  x ^= x >> 13;
  x *= 0xC2B2AE35u;
  x ^= x >> 16;
  // The low 16 bits set the magnitude: 0 gives 0.1 and 65535 gives 0.5. Bit 16, outside that
  // range, picks the sign.
  const float magnitude = 0.1f + 0.4f * static_cast<float>(x & 0xFFFFu) / 65535.0f;
  return (x & 0x10000u) != 0 ? magnitude : -magnitude;
}

TestJackClient::TestJackClient(const std::string& clientName, const std::string& serverName) {
  jack_status_t status;
  // A missing server or a name already taken fails here: JACK neither starts a server nor renames
  // the client, so tests can rely on the port names.
  client_ = jack_client_open(clientName.c_str(),
                             static_cast<jack_options_t>(JackNoStartServer | JackServerName | JackUseExactName),
                             &status, serverName.c_str());
  if (client_ == nullptr) throw std::runtime_error("cannot open JACK client " + clientName);
}

TestJackClient::~TestJackClient() { jack_client_close(client_); }

bool TestJackClient::portExists(const std::string& fullName) const {
  return jack_port_by_name(client_, fullName.c_str()) != nullptr;
}

std::vector<std::string> TestJackClient::connections(const std::string& fullName) const {
  std::vector<std::string> result;
  jack_port_t* port = jack_port_by_name(client_, fullName.c_str());
  if (port == nullptr) return result;
  const char** names = jack_port_get_all_connections(client_, port);
  // JACK returns null, not an empty array, for a port without connections. Otherwise the array
  // ends with a null entry and must be released with jack_free().
  if (names == nullptr) return result;
  for (const char** name = names; *name != nullptr; ++name) result.emplace_back(*name);
  jack_free(names);
  return result;
}

bool TestJackClient::connect(const std::string& source, const std::string& destination) const {
  // An existing connection counts as a failure too, since jack_connect() then returns EEXIST.
  return jack_connect(client_, source.c_str(), destination.c_str()) == 0;
}

void TestJackClient::activate() {
  if (jack_activate(client_) != 0) throw std::runtime_error("cannot activate test client");
}

SignalFeeder::SignalFeeder(const std::string& clientName, const std::string& serverName)
    : client_(clientName, serverName) {
  jack_set_process_callback(client_.handle(), &SignalFeeder::process, this);
  for (std::size_t i = 0; i < 2; ++i) {
    const std::string name = "out_" + std::to_string(i + 1);
    ports_[i] = jack_port_register(client_.handle(), name.c_str(), JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
    if (ports_[i] == nullptr) throw std::runtime_error("cannot register feeder port");
  }
  // Activation comes last because process() may run at once and uses both ports without a check.
  client_.activate();
}

std::string SignalFeeder::portName(std::size_t channel) const { return jack_port_name(ports_[channel]); }

int SignalFeeder::process(jack_nframes_t nframes, void* self) noexcept {
  auto& feeder = *static_cast<SignalFeeder*>(self);
  if (!feeder.started_.load(std::memory_order_relaxed) &&
      feeder.startRequested_.load(std::memory_order_acquire)) {
    // The time of this cycle's first frame, which is where signal frame 0 goes. It is written
    // before the release store, so whoever sees started() true also sees the time.
    feeder.startFrameTime_ = jack_last_frame_time(feeder.client_.handle());
    feeder.started_.store(true, std::memory_order_release);
  }
  const bool playing = feeder.started_.load(std::memory_order_relaxed);
  for (std::size_t c = 0; c < 2; ++c) {
    auto* out = static_cast<float*>(jack_port_get_buffer(feeder.ports_[c], nframes));
    for (jack_nframes_t i = 0; i < nframes; ++i) out[i] = playing ? testSignal(feeder.framesPlayed_ + i, c) : 0.0f;
  }
  if (playing) feeder.framesPlayed_ += nframes;
  feeder.cycles_.fetch_add(1, std::memory_order_release);
  return 0;
}

SignalRecorder::SignalRecorder(const std::string& clientName, const std::string& serverName,
                               std::size_t capacityFrames)
    : client_(clientName, serverName) {
  // Touched here so the process thread never faults a page in.
  for (auto& channel : recorded_) channel.assign(capacityFrames, 0.0f);
  jack_set_process_callback(client_.handle(), &SignalRecorder::process, this);
  for (std::size_t i = 0; i < 2; ++i) {
    const std::string name = "in_" + std::to_string(i + 1);
    ports_[i] = jack_port_register(client_.handle(), name.c_str(), JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    if (ports_[i] == nullptr) throw std::runtime_error("cannot register recorder port");
  }
  client_.activate();
}

std::string SignalRecorder::portName(std::size_t channel) const { return jack_port_name(ports_[channel]); }

int SignalRecorder::process(jack_nframes_t nframes, void* self) noexcept {
  auto& recorder = *static_cast<SignalRecorder*>(self);
  if (recorder.full_.load(std::memory_order_relaxed)) return 0;
  if (!recorder.recording_) {
    if (!recorder.startRequested_.load(std::memory_order_acquire)) return 0;
    recorder.recording_ = true;
    recorder.startFrameTime_ = jack_last_frame_time(recorder.client_.handle());
  }
  const std::size_t capacity = recorder.recorded_[0].size();
  // The last cycle may fit only in part: with a capacity of 100 and periods of 64 frames, 64 are
  // copied, then 36.
  const std::size_t count = std::min<std::size_t>(nframes, capacity - recorder.framesRecorded_);
  for (std::size_t c = 0; c < 2; ++c) {
    const auto* in = static_cast<const float*>(jack_port_get_buffer(recorder.ports_[c], nframes));
    std::copy(in, in + count, recorder.recorded_[c].begin() + static_cast<std::ptrdiff_t>(recorder.framesRecorded_));
  }
  recorder.framesRecorded_ += count;
  // Published after the copy, so a reader that sees full() true sees all samples. From then on
  // process() returns early and leaves them alone.
  if (recorder.framesRecorded_ == capacity) recorder.full_.store(true, std::memory_order_release);
  return 0;
}

}  // namespace vornix::test
