#include "pipe_processors/process_loop.h"

#include <cstdio>

#include "pipe_processors/pipe_program_support.h"

namespace vornix {

namespace {
// Stays fully buffered as before, only in larger steps: the default (the
// pipe's 4 KiB) costs one system call per eight blocks each way. glibc ignores
// the size unless it is given the buffer too, so the buffers are ours; they
// live until exit, when stdout is flushed for the last time.
constexpr std::size_t kStdioBufferBytes = 256 * 1024;
alignas(64) char inputStreamBuffer[kStdioBufferBytes];
alignas(64) char outputStreamBuffer[kStdioBufferBytes];
}  // namespace

void ProcessLoop(ProcessInstance& holder) {
  // Only valid before the first read or write of each stream, which this is.
  std::setvbuf(stdin, inputStreamBuffer, _IOFBF, kStdioBufferBytes);
  std::setvbuf(stdout, outputStreamBuffer, _IOFBF, kStdioBufferBytes);
  const LibraryFunctions& library = *holder.library;
  ProcessHandle instance = holder.instance;
  for (;;) {
    float* input = library.vornix_GetBufferIn(instance);
    if (std::fread(input, sizeof(float), kBlockSamples, stdin) < kBlockSamples) {
      writeLine("ProcessLoop: input stopped");
      return;
    }
    float* output = library.vornix_GetBufferOut(instance);
    library.vornix_ProcessAudio(instance, input, output);
    if (std::fwrite(output, sizeof(float), kBlockSamples, stdout) < kBlockSamples) {
      writeLine("Failed to write audio output");
      return;
    }
  }
}

}  // namespace vornix
