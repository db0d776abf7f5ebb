#include "pipe_processors/process_loop.h"

#include <unistd.h>

#include <cstdio>
#include <span>

#include "pipe_processors/block_reader.h"
#include "pipe_processors/pipe_program_support.h"

namespace vornix {

namespace {
// Large buffers each way: one system call per 512 blocks instead of one per
// eight at the pipe's 4 KiB. stdout is flushed whenever no more input is
// ready, so live input still comes out as soon as it is processed; only a
// source that keeps the pipe full fills the buffer. glibc ignores setvbuf's
// size unless it is given the buffer too, so the buffers are ours; they live
// until exit, when stdout is flushed for the last time.
constexpr std::size_t kStreamBufferBytes = 256 * 1024;
alignas(64) std::byte inputBuffer[kStreamBufferBytes];
alignas(64) char outputStreamBuffer[kStreamBufferBytes];

bool flushOutput() { return std::fflush(stdout) == 0; }
}  // namespace

void ProcessLoop(ProcessInstance& holder) {
  // Only valid before the first write to stdout, which this is.
  std::setvbuf(stdout, outputStreamBuffer, _IOFBF, kStreamBufferBytes);
  BlockReader input(STDIN_FILENO, inputBuffer, flushOutput);
  const LibraryFunctions& library = *holder.library;
  ProcessHandle instance = holder.instance;
  for (;;) {
    float* in = library.vornix_GetBufferIn(instance);
    const BlockReader::Result read = input.read(std::as_writable_bytes(std::span(in, kBlockSamples)));
    if (read == BlockReader::Result::InputStopped) {
      writeLine("ProcessLoop: input stopped");
      return;
    }
    if (read == BlockReader::Result::HookFailed) {
      writeLine("Failed to write audio output");
      return;
    }
    float* out = library.vornix_GetBufferOut(instance);
    library.vornix_ProcessAudio(instance, in, out);
    if (std::fwrite(out, sizeof(float), kBlockSamples, stdout) < kBlockSamples) {
      writeLine("Failed to write audio output");
      return;
    }
  }
}

}  // namespace vornix
