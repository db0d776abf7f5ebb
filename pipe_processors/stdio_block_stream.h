// Raw audio blocks from stdin to stdout through large buffers, for the block
// loops of all three pipe processors.
#pragma once

#include <cstddef>
#include <span>

#include "pipe_processors/block_reader.h"

namespace vornix {

// stdout is fully buffered but flushed whenever no more input is ready, so
// live input still comes out as soon as it is processed; only a source that
// keeps the pipe full fills the buffer. The buffers are the program's own and
// live until exit, so there is one stream per program.
class StdioBlockStream {
 public:
  // Gives stdout its buffer: only valid before the first write to stdout.
  StdioBlockStream();
  StdioBlockStream(const StdioBlockStream&) = delete;
  StdioBlockStream& operator=(const StdioBlockStream&) = delete;

  // HookFailed means stdout could not be flushed (the reader is gone);
  // Stopped, that SIGINT or SIGTERM came (pipe_stop_signal.h).
  BlockReader::Result read(std::span<std::byte> block) { return input_.read(block); }
  // False when stdout refused the block.
  bool write(std::span<const std::byte> block);

  // What to say when stdout could not be written: a stop signal cuts a write
  // to a slow reader short, which is no failure of the reader.
  static const char* writeFailureLine();

 private:
  BlockReader input_;
};

}  // namespace vornix
