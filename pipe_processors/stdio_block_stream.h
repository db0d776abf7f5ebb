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
  // Nothing else may write to stdout while the stream is used.
  StdioBlockStream();
  StdioBlockStream(const StdioBlockStream&) = delete;
  StdioBlockStream& operator=(const StdioBlockStream&) = delete;

  // HookFailed means stdout could not be flushed (outputError() says why);
  // Stopped, that SIGINT or SIGTERM came (pipe_stop_signal.h).
  BlockReader::Result read(std::span<std::byte> block) { return input_.read(block); }
  // False when stdout refused the block.
  bool write(std::span<const std::byte> block);
  // Hands on what is held for stdout; false when it could not be written.
  // Once a stop signal came, a reader that takes nothing for a second is
  // given up on (outputError() EINTR).
  bool flush();

  // The errno of the failed read of stdin, 0 when input simply ended.
  int readError() const { return input_.readError(); }
  // The errno of the failed write or flush of stdout.
  int outputError() const;

 private:
  BlockReader input_;
};

}  // namespace vornix
