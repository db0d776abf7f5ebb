#include "pipe_processors/block_loop.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "pipe_processors/pipe_basics.h"
#include "pipe_processors/pipe_stop_signal.h"

namespace vornix {

namespace {

constexpr int kCompleteStatus = 0;
constexpr int kIncompleteStatus = 1;

int endWithOutputFailure(int error) {
  // A signal cuts a write to a slow reader short: that is the stop, not a fault.
  if (pipeStopRequested()) {
    writeLine(kStoppedBySignalLine);
    return kCompleteStatus;
  }
  // A reader that leaves (`| head`) takes what it wanted.
  if (error == EPIPE) {
    writeLine("Failed to write audio output");
    return kCompleteStatus;
  }
  writeLine(std::string("Failed to write audio output: ") + std::strerror(error));
  return kIncompleteStatus;
}

}  // namespace

int endBlockLoop(StdioBlockStream& stream, BlockReader::Result read) {
  switch (read) {
    case BlockReader::Result::Stopped:
      // What was processed still goes to a reader that takes it.
      stream.flush();
      writeLine(kStoppedBySignalLine);
      return kCompleteStatus;
    case BlockReader::Result::HookFailed:
      return endWithOutputFailure(stream.outputError());
    case BlockReader::Result::InputStopped:
    case BlockReader::Result::Block:
      break;
  }
  // What was processed goes out now, while a failure can still be told.
  if (!stream.flush()) return endWithOutputFailure(stream.outputError());
  if (const int error = stream.readError(); error != 0) {
    writeLine(std::string("Failed to read audio input: ") + std::strerror(error));
    return kIncompleteStatus;
  }
  writeLine("ProcessLoop: input stopped");
  return kCompleteStatus;
}

}  // namespace vornix
