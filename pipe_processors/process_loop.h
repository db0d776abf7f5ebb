// The block loop of the pipe processors: raw interleaved stereo float on stdin,
// processed in 64-frame blocks, written to stdout.
#pragma once

#include <cstddef>

#include "core/process_instance.h"

namespace vornix {

inline constexpr std::size_t kBlockFrames = 64;
inline constexpr std::size_t kBlockSamples = kBlockFrames * 2;  // 512 bytes of float

// Reads each block into the library's input buffer and writes it straight
// from the output buffer: nothing is allocated per block. Returns when input
// ends (a trailing partial block is dropped), stdout fails or a stop signal
// comes, after writing the matching line on stderr; the result is the exit
// status (block_loop.h). stdout is fully buffered but flushed whenever the
// loop would wait for input, so no processed block waits for later input.
int ProcessLoop(ProcessInstance& holder);

}  // namespace vornix
