#include "jack_processor/jack_client.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <signal.h>
#include <sstream>
#include <string>
#include <thread>

#include "core/host_startup.h"
#include "core/logger.h"
#include "jack_processor/global_process_instance.h"
#include "jack_processor/process_callback_gate.h"
#include "jack_processor/rate_limited_count.h"
#include "vornix.h"

namespace vornix {

jack_client_t* jackClient = nullptr;
jack_port_t* jackInputPorts[kJackPortsPerSide] = {};
jack_port_t* jackOutputPorts[kJackPortsPerSide] = {};

namespace {

struct JackClientCloser {
  void operator()(jack_client_t* client) const { jack_client_close(client); }
};
using JackClientPtr = std::unique_ptr<jack_client_t, JackClientCloser>;

struct JackPortListFree {
  void operator()(const char** ports) const { jack_free(ports); }
};
using JackPortList = std::unique_ptr<const char*, JackPortListFree>;

// Filled by the process callback, which must not log; read by the main thread.
// The count tells the reader that something new happened, the frames what.
std::atomic<unsigned> refusedCycleCount{0};
std::atomic<jack_nframes_t> refusedCycleFrames{0};

RateLimitedCount refusedCycleReport(kJackRefusedCycleReportInterval);

// Shut before the client is closed: from then on the process callback leaves
// the instance alone.
ProcessCallbackGate processGate;

// Main thread: a stop came while jackStart was still waiting for the server;
// the client, the ports and jackClient belong to that start from then on.
bool startLeftBehind = false;

// libjack cancels its own threads when a client closes, asynchronously, at
// any instruction. Inside our callbacks that would unwind through code that
// must not be left half-way (a lock taken in the log; the process callback,
// whose noexcept would end the program): the cancel is held back while `work`
// runs and takes effect on return from it, where nothing is left to undo.
// Restored outside any destructor, which could not be unwound through.
template <typename Work>
void withCancellationDeferred(Work&& work) {
  int previous = PTHREAD_CANCEL_ENABLE;
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &previous);
  work();
  pthread_setcancelstate(previous, nullptr);
}

// libjack writes to its server's socket on the calling thread, and blocks
// SIGPIPE only on the thread that opens the client: every other thread of
// ours that calls it blocks it too, or a server gone would end the program.
void blockBrokenPipeSignal() {
  sigset_t brokenPipe;
  sigemptyset(&brokenPipe);
  sigaddset(&brokenPipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &brokenPipe, nullptr);
}

// A callback inside processes one period; a second is far beyond that.
constexpr std::chrono::seconds kCallbackLeaveWait{1};

void logRefusedCycles(const RateLimitedCount::Report& report) {
  const std::string count = report.first ? "" : ": " + std::to_string(report.newEvents) + " more cycles silenced";
  VLOG(LogLevel::ERROR) << "JACK bad number of frames " << refusedCycleFrames.load(std::memory_order_relaxed)
                        << " (expect a multiple of " << kJackBlockFrames << ")" << count;
}

// "0" for 0, else "0x" and the lower-case hexadecimal digits, like printf's %#x.
std::string statusText(jack_status_t status) {
  if (status == 0) return "0";
  std::ostringstream text;
  text << "0x" << std::hex << static_cast<unsigned>(status);
  return text.str();
}

// libjack's own messages (also from its threads, the process thread among
// them) go through the log like every other line, instead of straight to a
// standard error that may not be read.
void logJackError(const char* text) {
  withCancellationDeferred([text] { VLOG(LogLevel::ERROR) << "JACK: " << text; });
}
void logJackInfo(const char* text) {
  withCancellationDeferred([text] { VLOG(LogLevel::INFO) << "JACK: " << text; });
}

JackClientPtr openClient(const char* name, const char* sessionId, jack_status_t& status) {
  jack_set_error_function(logJackError);
  jack_set_info_function(logJackInfo);
  if (sessionId != nullptr && sessionId[0] != '\0') {
    return JackClientPtr(jack_client_open(name, JackSessionID, &status, sessionId));
  }
  return JackClientPtr(jack_client_open(name, JackNullOption, &status));
}

// Registers "<prefix>_1" and "<prefix>_2", stopping at the first failure.
bool registerPorts(jack_client_t* client, const char* prefix, unsigned long flags,
                   jack_port_t* (&ports)[kJackPortsPerSide]) {
  for (std::size_t i = 0; i < kJackPortsPerSide; ++i) {
    char portName[32];
    std::snprintf(portName, sizeof portName, "%s_%zu", prefix, i + 1);
    ports[i] = jack_port_register(client, portName, JACK_DEFAULT_AUDIO_TYPE, flags, 0);
    if (ports[i] == nullptr) return false;
  }
  return true;
}

void clearPorts() {
  for (std::size_t i = 0; i < kJackPortsPerSide; ++i) {
    jackInputPorts[i] = nullptr;
    jackOutputPorts[i] = nullptr;
  }
}

// Connects our input ports from the first two physical capture ports.
void connectCapturePorts(jack_client_t* client) {
  JackPortList capture(jack_get_ports(client, nullptr, nullptr, JackPortIsPhysical | JackPortIsOutput));
  if (!capture) {
    VLOG(LogLevel::WARN) << "JACK: no physical capture ports";
    return;
  }
  std::size_t connected = 0;
  for (; connected < kJackPortsPerSide && capture.get()[connected] != nullptr; ++connected) {
    if (jack_connect(client, capture.get()[connected], jack_port_name(jackInputPorts[connected])) != 0) {
      VLOG(LogLevel::ERROR) << "JACK: cannot connect input port " << connected;
    }
  }
  if (connected == 1) {
    VLOG(LogLevel::ERROR) << "JACK: connected only 1 input ports";
  } else if (connected == 0) {
    VLOG(LogLevel::ERROR) << "JACK: cannot connect input ports";
  }
}

// Connects our output ports to the first two physical playback ports.
void connectPlaybackPorts(jack_client_t* client) {
  JackPortList playback(jack_get_ports(client, nullptr, nullptr, JackPortIsPhysical | JackPortIsInput));
  if (!playback) {
    VLOG(LogLevel::WARN) << "JACK: no physical playback ports";
    return;
  }
  std::size_t connected = 0;
  for (; connected < kJackPortsPerSide && playback.get()[connected] != nullptr; ++connected) {
    if (jack_connect(client, jack_port_name(jackOutputPorts[connected]), playback.get()[connected]) != 0) {
      VLOG(LogLevel::ERROR) << "JACK: cannot connect output port " << connected;
    }
  }
  if (connected == 1) {
    VLOG(LogLevel::ERROR) << "JACK: connected only 1 output ports";
  } else if (connected == 0) {
    VLOG(LogLevel::ERROR) << "JACK: cannot connect output ports";
  }
}

// One period; see jackProcess.
void processPeriod(jack_nframes_t nframes) noexcept {
  // Closing: the instance may be stopped at any moment now.
  if (!processGate.enter()) return;
  struct Leave {
    ~Leave() { processGate.leave(); }
  } leave;
  if (nframes % kJackBlockFrames != 0) {
    // A failed cycle makes JACK drop the client's process thread for good;
    // silence keeps it in the graph until the period fits again. Logging
    // could block this thread: main reports it instead.
    for (jack_port_t* port : jackOutputPorts) {
      std::memset(jack_port_get_buffer(port, nframes), 0, nframes * sizeof(float));
    }
    refusedCycleFrames.store(nframes, std::memory_order_relaxed);
    refusedCycleCount.fetch_add(1, std::memory_order_release);
    return;
  }
  const float* in[kJackPortsPerSide];
  float* out[kJackPortsPerSide];
  for (std::size_t i = 0; i < kJackPortsPerSide; ++i) {
    in[i] = static_cast<const float*>(jack_port_get_buffer(jackInputPorts[i], nframes));
    out[i] = static_cast<float*>(jack_port_get_buffer(jackOutputPorts[i], nframes));
  }
  const ProcessHandle instance = globalProcessInstance.instance;
  for (jack_nframes_t done = 0; done < nframes; done += kJackBlockFrames) {
    vornix_ProcessAudio_Planar(instance, in, out);
    for (std::size_t i = 0; i < kJackPortsPerSide; ++i) {
      in[i] += kJackBlockFrames;
      out[i] += kJackBlockFrames;
    }
  }
}

}  // namespace

bool jackStart(const char* name, const char* sessionId) {
  jack_status_t status = static_cast<jack_status_t>(0);
  JackClientPtr client = openClient(name, sessionId, status);
  if (!client) {
    VLOG(LogLevel::ERROR) << "jack_client_open() failed, status = " << statusText(status);
    if ((status & JackServerFailed) != 0) {
      VLOG(LogLevel::ERROR) << "Unable to connect to JACK server";
    }
    return false;
  }
  if ((status & JackServerStarted) != 0) {
    VLOG(LogLevel::INFO) << "JACK server started";
  }
  if ((status & JackNameNotUnique) != 0) {
    VLOG(LogLevel::INFO) << "unique name '" << jack_get_client_name(client.get())
                         << "' assigned to jack client";
  }

  jack_set_process_callback(client.get(), jackProcess, nullptr);
  jack_on_shutdown(client.get(), jackShutdown, nullptr);

  const jack_nframes_t sampleRate = jack_get_sample_rate(client.get());
  VLOG(LogLevel::INFO) << "JACK engine sample rate: " << sampleRate;
  if (sampleRate != kJackExpectedSampleRate) {
    // No rate conversion is made: the audio then plays at the wrong speed.
    VLOG(LogLevel::ERROR) << "JACK is running at " << sampleRate << " but process is for "
                          << kJackExpectedSampleRate;
  }

  if (!registerPorts(client.get(), "in", JackPortIsInput, jackInputPorts) ||
      !registerPorts(client.get(), "out", JackPortIsOutput, jackOutputPorts)) {
    VLOG(LogLevel::ERROR) << "not enough JACK ports available";
    client.reset();
    clearPorts();
    return false;
  }

  // The callbacks read jackClient and the ports from activation on.
  jackClient = client.get();
  if (jack_activate(jackClient) != 0) {
    VLOG(LogLevel::ERROR) << "JACK: cannot activate client";
    jackClient = nullptr;
    client.reset();
    clearPorts();
    return false;
  }
  jack_client_t* activeClient = client.release();

  // In a session the session manager makes the connections.
  if (sessionId != nullptr && sessionId[0] != '\0') return true;

  // Connections can only be made once the client is active.
  connectCapturePorts(activeClient);
  connectPlaybackPorts(activeClient);
  return true;
}

// Not noexcept, unlike the period itself: libjack's cancel of this thread
// unwinds through it.
int jackProcess(jack_nframes_t nframes, void* /*arg*/) {
  withCancellationDeferred([nframes] { processPeriod(nframes); });
  return 0;
}

void jackShutdown(void* /*arg*/) noexcept { stopRequested = 1; }

JackStartOutcome jackStartUnlessStopped(const std::string& name, const std::string& sessionId,
                                        const StopFlag& stop) {
  // Shared with the starting thread, which may outlive this call.
  struct Starting {
    std::mutex mutex;
    std::condition_variable doneSignal;
    bool done = false;
    bool started = false;
  };
  const auto starting = std::make_shared<Starting>();
  std::thread([starting, name, sessionId] {
    blockBrokenPipeSignal();
    const bool started = jackStart(name.c_str(), sessionId.c_str());
    std::lock_guard lock(starting->mutex);
    starting->done = true;
    starting->started = started;
    starting->doneSignal.notify_all();
  }).detach();

  std::unique_lock lock(starting->mutex);
  const auto done = [&] { return starting->done; };
  // A signal cannot wake the wait: the flag is looked at between short waits.
  while (stop == 0 && !starting->doneSignal.wait_for(lock, kJackStartStopCheck, done)) {
  }
  // A server that answers finishes a start under way soon after the stop,
  // and its client is then closed as usual.
  if (!starting->doneSignal.wait_for(lock, kJackStartWaitAfterStop, done)) {
    lock.unlock();
    startLeftBehind = true;
    processGate.closeAndWait(kCallbackLeaveWait);
    VLOG(LogLevel::WARN) << "JACK client still starting when the stop came: the server does not answer; "
                            "going on without it";
    return JackStartOutcome::Stopped;
  }
  if (starting->started) return JackStartOutcome::Started;
  // A start that fails once the stop has come (the server stopped together
  // with the program) belongs to that stop.
  return stop == 0 ? JackStartOutcome::Failed : JackStartOutcome::Stopped;
}

bool jackClose() {
  if (startLeftBehind) return false;
  if (jackClient == nullptr) return true;
  processGate.closeAndWait(kCallbackLeaveWait);

  // libjack's close can wait for ever when the server goes away at the same
  // moment (a lock of its own held by a thread that waits for the server):
  // it runs on a thread of its own, and main goes on without it after a
  // while. The thread keeps only its share of what it reports through.
  struct Closing {
    std::mutex mutex;
    std::condition_variable closedSignal;
    bool closed = false;
  };
  const auto closing = std::make_shared<Closing>();
  std::thread([closing, client = jackClient] {
    blockBrokenPipeSignal();
    jack_client_close(client);
    std::lock_guard lock(closing->mutex);
    closing->closed = true;
    closing->closedSignal.notify_all();
  }).detach();
  std::unique_lock lock(closing->mutex);
  if (!closing->closedSignal.wait_for(lock, kJackCloseWait, [&] { return closing->closed; })) {
    VLOG(LogLevel::WARN) << "JACK client not closed after " << kJackCloseWait.count()
                         << " s: the server does not answer; going on without it";
    // The ports and client stay as they are for the close still under way.
    return false;
  }
  jackClient = nullptr;
  clearPorts();
  return true;
}

void jackReportProcessErrors() {
  const unsigned count = refusedCycleCount.load(std::memory_order_acquire);
  if (const auto report = refusedCycleReport.take(count, RateLimitedCount::Clock::now())) logRefusedCycles(*report);
}

void jackReportRemainingProcessErrors() {
  const unsigned count = refusedCycleCount.load(std::memory_order_acquire);
  if (const auto report = refusedCycleReport.takeRemainder(count)) logRefusedCycles(*report);
}

}  // namespace vornix
