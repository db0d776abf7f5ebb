#include "pipe_processors/process_loop.h"

#include <span>

#include "pipe_processors/pipe_program_support.h"
#include "pipe_processors/pipe_stop_signal.h"
#include "pipe_processors/stdio_block_stream.h"

namespace vornix {

void ProcessLoop(ProcessInstance& holder) {
  StdioBlockStream stream;
  const LibraryFunctions& library = *holder.library;
  ProcessHandle instance = holder.instance;
  for (;;) {
    float* in = library.vornix_GetBufferIn(instance);
    const BlockReader::Result read = stream.read(std::as_writable_bytes(std::span(in, kBlockSamples)));
    if (read == BlockReader::Result::InputStopped) {
      writeLine("ProcessLoop: input stopped");
      return;
    }
    if (read == BlockReader::Result::Stopped) {
      writeLine(kStoppedBySignalLine);
      return;
    }
    if (read == BlockReader::Result::HookFailed) {
      writeLine(StdioBlockStream::writeFailureLine());
      return;
    }
    float* out = library.vornix_GetBufferOut(instance);
    library.vornix_ProcessAudio(instance, in, out);
    if (!stream.write(std::as_bytes(std::span(out, kBlockSamples)))) {
      writeLine(StdioBlockStream::writeFailureLine());
      return;
    }
  }
}

}  // namespace vornix
