// The block loop of the three pipe programs: 64-frame blocks of raw stereo
// float from stdin, processed, to stdout, until input ends, stdout fails or a
// stop signal comes.
#pragma once

#include <span>

#include "pipe_processors/stdio_block_stream.h"

namespace vornix {

// Writes the line that says why the loop ended and returns the program's exit
// status: 0 at the end of input (after stdout took everything), when the
// reader of stdout went away, or after SIGINT or SIGTERM; 1 when stdin could
// not be read or stdout could not be written for another reason (a full disk,
// a folder as input), so that a script sees the output is not whole.
int endBlockLoop(StdioBlockStream& stream, BlockReader::Result read);

// `inputBlock()` gives the block to read into; `processBlock(input)` processes
// it and gives the block to write. Returns as endBlockLoop.
template <typename InputBlock, typename ProcessBlock>
int runBlockLoop(InputBlock inputBlock, ProcessBlock processBlock) {
  StdioBlockStream stream;
  for (;;) {
    const std::span<float> input = inputBlock();
    const BlockReader::Result read = stream.read(std::as_writable_bytes(input));
    if (read != BlockReader::Result::Block) return endBlockLoop(stream, read);
    const std::span<const float> output = processBlock(input);
    if (!stream.write(std::as_bytes(output))) return endBlockLoop(stream, BlockReader::Result::HookFailed);
  }
}

}  // namespace vornix
