/*
 * Connects the generic block loop to one library instance, with one lambda supplying the input
 * buffer and the other processing it.
 */
#include "pipe_processors/process_loop.h"

#include <span>

#include "pipe_processors/block_loop.h"

namespace vornix {

int ProcessLoop(ProcessInstance& holder) {
  const LibraryFunctions& library = *holder.library;
  ProcessHandle instance = holder.instance;
  return runBlockLoop([&] { return std::span(library.vornix_GetBufferIn(instance), kBlockSamples); },
                      [&](std::span<float> input) {
                        float* output = library.vornix_GetBufferOut(instance);
                        // The instance must use 64-frame chunks, since this call takes its length
                        // from the instance, not from the spans.
                        library.vornix_ProcessAudio(instance, input.data(), output);
                        return std::span<const float>(output, kBlockSamples);
                      });
}

}  // namespace vornix
