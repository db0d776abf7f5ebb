#include "pipe_processors/stdio_block_stream.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "pipe_processors/pipe_stop_signal.h"

namespace vornix {

namespace {
// Large buffers each way: one system call per 512 blocks instead of one per
// eight at the pipe's 4 KiB. glibc ignores setvbuf's size unless it is given
// the buffer too, so the buffers are ours; they live until exit, when stdout
// is flushed for the last time.
constexpr std::size_t kStreamBufferBytes = 256 * 1024;
alignas(64) std::byte inputBuffer[kStreamBufferBytes];
alignas(64) char outputStreamBuffer[kStreamBufferBytes];

// One stream per program, so one error of stdout.
int outputErrno = 0;

bool flushOutput() {
  if (std::fflush(stdout) == 0) return true;
  outputErrno = errno;
  return false;
}

// Runs before the reader is built, so stdout has its buffer before anything
// could be written to it.
int bufferedStdin() {
  std::setvbuf(stdout, outputStreamBuffer, _IOFBF, kStreamBufferBytes);
  return STDIN_FILENO;
}
}  // namespace

StdioBlockStream::StdioBlockStream() : input_(bufferedStdin(), inputBuffer, flushOutput, pipeStopRequested) {}

bool StdioBlockStream::write(std::span<const std::byte> block) {
  if (std::fwrite(block.data(), 1, block.size(), stdout) == block.size()) return true;
  outputErrno = errno;
  return false;
}

bool StdioBlockStream::flush() { return flushOutput(); }

int StdioBlockStream::outputError() const { return outputErrno; }

}  // namespace vornix
