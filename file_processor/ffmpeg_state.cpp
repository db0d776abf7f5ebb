#include "file_processor/ffmpeg_state.h"

namespace vornix {

void destroyFfmpegState(FfmpegState* state) {
  if (state == nullptr) return;
  state->encoder.reset();
  state->outputFormat.reset();
  state->pendingOutput.discard();
  state->decoder.reset();
  state->inputFormat.reset();
  // The stream table goes with the record: a run that never started (no
  // instance) would otherwise leave the contexts the duration estimate made.
  delete state;
}

void releasePipeline(FfmpegState& state) {
  state.streams.clear();
  state.encoder.reset();
  state.outputFormat.reset();
  state.pendingOutput.discard();
  state.decoder.reset();
  state.inputFormat.reset();
}

}  // namespace vornix
