// The JACK side of jack-processor: one client with ports in_1, in_2, out_1 and
// out_2, whose process callback runs the processing library on every cycle.
#pragma once

#include <jack/jack.h>

#include <chrono>
#include <cstddef>
#include <string>

#include "core/stop_signal.h"

namespace vornix {

inline constexpr std::size_t kJackPortsPerSide = 2;
// The library processes planar audio in blocks of this many frames.
inline constexpr jack_nframes_t kJackBlockFrames = 64;
inline constexpr jack_nframes_t kJackExpectedSampleRate = 48000;
// A period that does not fit lasts until someone changes it back: one line
// per second would bury everything else, so repeats are counted into one
// line per interval.
inline constexpr std::chrono::seconds kJackRefusedCycleReportInterval{5};
// How long main waits for libjack to close the client before it goes on.
inline constexpr std::chrono::seconds kJackCloseWait{2};
// How often main looks at the stop flag while the client is starting.
inline constexpr std::chrono::milliseconds kJackStartStopCheck{100};
// How long main still waits, once the stop has come, for a start under way.
inline constexpr std::chrono::seconds kJackStartWaitAfterStop{1};

// Written by jackStart before the client is activated and by jackClose after
// it is closed; read by the callbacks in between, so no lock is needed. main
// reads them only once jackStartUnlessStopped has seen the start end.
extern jack_client_t* jackClient;  // null when no client is open
extern jack_port_t* jackInputPorts[kJackPortsPerSide];   // in_1, in_2: left, right
extern jack_port_t* jackOutputPorts[kJackPortsPerSide];  // out_1, out_2: left, right

// The starting thread of jackStartUnlessStopped. Opens the client (with
// sessionId when it is not null or empty), sets the callbacks, registers the
// four ports and activates the client; then, outside a session, connects the
// first two physical capture and playback ports. True when the client is open and active (connections may have
// failed); false with no client left open. Logs every failure itself.
bool jackStart(const char* name, const char* sessionId);

enum class JackStartOutcome {
  Started,  // jackStart returned true
  Failed,   // jackStart returned false (it has said why) and no stop had come
  Stopped,  // a stop came before the start ended well; see jackStartUnlessStopped
};

// Main thread. jackStart on a thread of its own while main watches `stop`: a
// server that does not answer (hung, stopped) keeps libjack's open,
// activation or connection requests waiting for ever, and a stop must still
// end the program. Once the stop has come the start gets
// kJackStartWaitAfterStop more; a start that fails meanwhile is part of the
// stop. When it is still under way after that, a WARN says so, the process
// callback no longer touches the instance, and the start is left to finish
// or not in the background: jackClose then leaves the client alone and the
// process's end takes it (libjack has no exit-time destructor that the
// starting thread could meet).
JackStartOutcome jackStartUnlessStopped(const std::string& name, const std::string& sessionId,
                                        const StopFlag& stop);

// JACK's process thread. Processes nframes / 64 blocks of the four ports
// through globalProcessInstance. A cycle that is not a whole number of blocks
// is not processed: the outputs get silence, it is counted for
// jackReportProcessErrors, and 0 is returned all the same, so the client
// stays in the graph and processes again once the period fits. Once
// jackClose has begun it returns at once without touching anything. libjack
// may cancel this thread at any moment: the cancel takes effect when the
// period is done (hence not noexcept: the cancel unwinds through it).
int jackProcess(jack_nframes_t nframes, void* arg);

// A JACK thread, when the server goes away: asks main to stop.
void jackShutdown(void* arg) noexcept;

// Main thread. Closes the client when one is open (and not left to a start
// still under way). From its start no process callback touches the instance
// any more. The close itself is given
// kJackCloseWait: when libjack has not returned by then (its server going
// away at the same moment), a WARN says so and false is returned; the close
// goes on in the background and the client is left to the process's end.
bool jackClose();

// Main thread. Logs what the process callback could not log itself (it must
// not block): a refused cycle size, the first at once, then at most one line
// every few seconds with the number of cycles silenced since. Called after
// each sleep of main.
void jackReportProcessErrors();
// Main thread, once the client is closed: the count not yet logged.
void jackReportRemainingProcessErrors();

}  // namespace vornix
