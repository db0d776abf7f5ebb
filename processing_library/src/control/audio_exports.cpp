// Audio calls. The per-chunk and per-packet ones are neither recorded nor
// logging: they run on the host's audio thread.
#include "common/call_record.h"
#include "control/instance.h"
#include "vornix.h"

using namespace vornix::stub;

extern "C" {

// The handle is looked up afresh on each call. One that findInstance does not resolve gives null,
// so the host has to test the pointer before using it.
float* vornix_GetBufferIn(ProcessHandle instance) {
  const auto found = findInstance(instance);
  return found == nullptr ? nullptr : found->processor().bufferIn();
}

float* vornix_GetBufferOut(ProcessHandle instance) {
  const auto found = findInstance(instance);
  return found == nullptr ? nullptr : found->processor().bufferOut();
}

unsigned vornix_GetProcessChunkFrames(ProcessHandle instance) {
  const auto found = findInstance(instance);
  return found == nullptr ? 0 : found->processor().chunkFrames();
}

// All pointers are checked before the processor is touched; on -1 nothing was written to out.
// There is no length argument, so the caller must supply buffers of the size the processor
// expects.
int vornix_ProcessAudio(ProcessHandle instance, const float* in, float* out) {
  const auto found = findInstance(instance);
  if (found == nullptr || in == nullptr || out == nullptr) return -1;
  found->processor().process(in, out);
  return 0;
}

int vornix_ProcessAudio_Planar(ProcessHandle instance, const float* const* in, float* const* out) {
  const auto found = findInstance(instance);
  // The outer pointers are tested first because in[0] and out[0] read through them. Two planes are
  // required in each direction.
  if (found == nullptr || in == nullptr || out == nullptr || in[0] == nullptr ||
      in[1] == nullptr || out[0] == nullptr || out[1] == nullptr) {
    return -1;
  }
  found->processor().processPlanar(in, out);
  return 0;
}

unsigned vornix_GetEstimatedDelay(ProcessHandle instance) {
  // Recorded before the lookup, so a call with an unknown handle appears in the record too.
  recordCall("vornix_GetEstimatedDelay");
  const auto found = findInstance(instance);
  return found == nullptr ? 0 : found->processor().delayFrames();
}

unsigned vornix_GetMaxPacketFrame(ProcessHandle instance) {
  recordCall("vornix_GetMaxPacketFrame");
  const auto found = findInstance(instance);
  return found == nullptr ? 0 : found->packets().capacityFrames();
}

// The result of add() is passed on unchanged; -1 also stands for an unknown handle.
int vornix_AddAudio(ProcessHandle instance, const void* data, unsigned frames, int format) {
  const auto found = findInstance(instance);
  return found == nullptr ? -1 : found->packets().add(data, frames, format);
}

int vornix_AddPadAudio(ProcessHandle instance, unsigned frames) {
  const auto found = findInstance(instance);
  return found == nullptr ? -1 : found->packets().addSilence(frames);
}

unsigned vornix_GetOutputCount(ProcessHandle instance) {
  const auto found = findInstance(instance);
  return found == nullptr ? 0 : found->packets().outputFrames();
}

unsigned vornix_GetAudio(ProcessHandle instance, void* data, unsigned frames, int format) {
  const auto found = findInstance(instance);
  if (found == nullptr) return 0;
  // take() reports failure as a negative number, which would turn into a huge frame count as
  // unsigned (-1 becomes 4294967295). The caller gets 0 instead, the same answer as for an unknown
  // handle.
  const int taken = found->packets().take(data, frames, format);
  return taken < 0 ? 0 : static_cast<unsigned>(taken);
}

}  // extern "C"
