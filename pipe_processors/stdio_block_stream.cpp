#include "pipe_processors/stdio_block_stream.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "pipe_processors/pipe_stop_signal.h"

namespace vornix {

namespace {
// Large buffers each way: one system call per 512 blocks instead of one per
// eight at the pipe's 4 KiB. stdout is written with write(2), not C stdio,
// whose own loop would go back to waiting for a stalled reader after a stop
// signal cut its write short.
constexpr std::size_t kStreamBufferBytes = 256 * 1024;
alignas(64) std::byte inputBuffer[kStreamBufferBytes];
alignas(64) std::byte outputBuffer[kStreamBufferBytes];
std::size_t outputHeld = 0;
// One stream per program, so one error of stdout.
int outputErrno = 0;

// Once a stop is asked for, the reader gets what is held as long as it keeps
// taking some within this time; pieces no larger than a pipe takes whenever
// it polls writable, so no write waits.
constexpr int kStopPatienceMilliseconds = 1000;
constexpr std::size_t kStopPieceBytes = 4096;

bool failWith(int error) {
  outputErrno = error;
  return false;
}

bool writeWithPatience(const std::byte* data, std::size_t size) {
  while (size > 0) {
    pollfd output{STDOUT_FILENO, POLLOUT, 0};
    const int ready = ::poll(&output, 1, kStopPatienceMilliseconds);
    if (ready == 0) return failWith(EINTR);  // the reader takes nothing more
    if (ready < 0 && errno != EINTR) return failWith(errno);
    if (ready < 0) continue;
    const ssize_t count = ::write(STDOUT_FILENO, data, std::min(size, kStopPieceBytes));
    if (count < 0 && errno != EINTR) return failWith(errno);
    if (count < 0) continue;
    data += count;
    size -= static_cast<std::size_t>(count);
  }
  return true;
}

bool writeAll(const std::byte* data, std::size_t size) {
  while (size > 0) {
    // A stop signal cuts a write to a slow reader short (a part written, or
    // EINTR); from then on the reader only gets a bounded time.
    if (pipeStopRequested()) return writeWithPatience(data, size);
    const ssize_t count = ::write(STDOUT_FILENO, data, size);
    if (count < 0 && errno != EINTR) return failWith(errno);
    if (count < 0) continue;
    data += count;
    size -= static_cast<std::size_t>(count);
  }
  return true;
}

bool flushOutput() {
  const std::size_t held = std::exchange(outputHeld, 0);
  return writeAll(outputBuffer, held);
}
}  // namespace

StdioBlockStream::StdioBlockStream() : input_(STDIN_FILENO, inputBuffer, flushOutput, pipeStopRequested) {}

bool StdioBlockStream::write(std::span<const std::byte> block) {
  if (outputHeld + block.size() > kStreamBufferBytes && !flushOutput()) return false;
  if (block.size() > kStreamBufferBytes) return writeAll(block.data(), block.size());
  std::memcpy(outputBuffer + outputHeld, block.data(), block.size());
  outputHeld += block.size();
  return true;
}

bool StdioBlockStream::flush() { return flushOutput(); }

int StdioBlockStream::outputError() const { return outputErrno; }

}  // namespace vornix
