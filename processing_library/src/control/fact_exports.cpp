// Facts about the library and its logging.
#include <iterator>

#include "common/call_record.h"
#include "common/library_log.h"
#include "common/test_knobs.h"
#include "control/library_facts.h"
#include "vornix.h"

namespace vornix::stub {
namespace {

// The closing 0 marks the end for callers that get only the pointer. The table has static storage,
// so that pointer stays valid and must not be freed.
constexpr std::uint32_t kPossibleChunkSizes[] = {16,  32,  48,  64,  96,  128,  192,
                                                 240, 256, 480, 512, 960, 1024, 0};

// The knob is read again on each call, so the answer follows the environment. An unset,
// non-numeric, zero or negative knob gives the fallback: with CHANNELS at 0 the channel count is
// still 2.
unsigned factOrKnob(const char* call, const char* knobName, unsigned fallback) {
  recordCall(call);
  const auto value = knobNumber(knobName);
  return value && *value > 0 ? static_cast<unsigned>(*value) : fallback;
}

}  // namespace

const std::uint32_t* possibleChunkSizes() { return kPossibleChunkSizes; }

bool isPossibleChunkSize(unsigned frames) {
  for (const std::uint32_t size : kPossibleChunkSizes) {
    // The end marker is skipped, so 0 frames is refused although 0 stands in the table.
    if (size != 0 && size == frames) return true;
  }
  return false;
}

}  // namespace vornix::stub

using namespace vornix::stub;

extern "C" {

const char* vornix_GetVersion(void) {
  recordCall("vornix_GetVersion");
  return kLibraryVersion;
}

unsigned vornix_GetChunkSizeInFrames(void) {
  return factOrKnob("vornix_GetChunkSizeInFrames", "CHUNK_SIZE", kDefaultChunkFrames);
}

unsigned vornix_GetChannelCount(void) {
  return factOrKnob("vornix_GetChannelCount", "CHANNELS", 2);
}

unsigned vornix_GetAudioInputCount(void) {
  return factOrKnob("vornix_GetAudioInputCount", "INPUTS", 1);
}

unsigned vornix_GetAudioOutputCount(void) {
  return factOrKnob("vornix_GetAudioOutputCount", "OUTPUTS", 1);
}

unsigned vornix_GetSampleRate(void) {
  return factOrKnob("vornix_GetSampleRate", "SAMPLE_RATE", 48000);
}

const uint32_t* vornix_GetPossibleChunkSizeInFrames(void) {
  recordCall("vornix_GetPossibleChunkSizeInFrames");
  return possibleChunkSizes();
}

void vornix_SetLoggerCallback(vornix_LogCallback callback) {
  // Only a null callback is named in the record; the empty argument leaves the call name alone on
  // its line.
  recordCall("vornix_SetLoggerCallback", callback == nullptr ? "null" : "");
  setLogCallback(callback);
}

void vornix_SetLogSeverity(int level) {
  recordCall("vornix_SetLogSeverity", std::to_string(level));
  // A higher number lets more through: at 3, kWarn passes and kInfo (4) is dropped.
  setLogSeverity(level);
}

}  // extern "C"
