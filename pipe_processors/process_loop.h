// The block loop of the pipe processors: raw interleaved stereo float on stdin,
// processed in 64-frame blocks, written to stdout.
#pragma once

#include <cstddef>

#include "core/process_instance.h"

namespace vornix {

inline constexpr std::size_t kBlockFrames = 64;
inline constexpr std::size_t kBlockSamples = kBlockFrames * 2;  // 512 bytes of float

// Reads each block straight into the library's input buffer and writes it
// straight from the output buffer: nothing is copied or allocated per block.
// Returns when input ends (a trailing partial block is dropped) or a write
// fails, after writing the matching line on stderr. stdout keeps the C
// library's full buffering.
void ProcessLoop(ProcessInstance& holder);

}  // namespace vornix
