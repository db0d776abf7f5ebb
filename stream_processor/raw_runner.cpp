#include "stream_processor/raw_runner.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <utility>

#include "core/logger.h"
#include "vornix.h"

namespace vornix {

namespace {

constexpr std::size_t kBytesPerFrame = 2 * sizeof(float);

enum class ReadResult { Complete, Ended, Stopped };

// How long a wait for non-blocking input or output lasts before the stop
// flag is tested again (a stop signal usually interrupts the wait at once).
constexpr int kWaitMilliseconds = 200;

// Reads straight into the library's buffer until `bytes` arrived. Non-blocking
// input that has nothing yet is waited for, not asked again at once; the stop
// flag is tested between reads so a stop leaves the chunk incomplete.
ReadResult readChunk(int fd, char* buffer, std::size_t bytes, const volatile StopFlag* stop) {
  std::size_t received = 0;
  while (received < bytes) {
    if (*stop != 0) return ReadResult::Stopped;
    const ssize_t result = read(fd, buffer + received, bytes - received);
    if (result == 0) return ReadResult::Ended;
    if (result < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd waiting{fd, POLLIN, 0};
        if (poll(&waiting, 1, kWaitMilliseconds) < 0 && errno != EINTR) return ReadResult::Ended;
        continue;
      }
      return ReadResult::Ended;
    }
    received += static_cast<std::size_t>(result);
  }
  return ReadResult::Complete;
}

// Writes the whole chunk: a non-blocking output that is full is waited for,
// and a partial write is completed, so the output never loses a chunk or
// splits a frame. False when the output failed, or a stop came while it
// could take nothing.
bool writeChunk(int fd, const char* data, std::size_t bytes, const volatile StopFlag* stop) {
  std::size_t written = 0;
  while (written < bytes) {
    const ssize_t result = write(fd, data + written, bytes - written);
    if (result >= 0) {
      written += static_cast<std::size_t>(result);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    if (*stop != 0) return false;
    pollfd waiting{fd, POLLOUT, 0};
    if (poll(&waiting, 1, kWaitMilliseconds) < 0 && errno != EINTR) return false;
  }
  return true;
}

}  // namespace

RawRunner::RawRunner(InstanceFactory instanceFactory) : AudioHost(std::move(instanceFactory)) {
  processInstance = factory(0);
  if (!processInstance) VLOG(LogLevel::ERROR) << "Failed to create instance";
}

int RawRunner::setFds(int inputFd, int outputFd) {
  fds_ = {inputFd, outputFd};
  return 0;
}

int RawRunner::run(const volatile StopFlag* stop) {
  if (!processInstance || processInstance->instance == nullptr) return 0;
  ProcessHandle instance = processInstance->instance;
  float* input = vornix_GetBufferIn(instance);
  float* output = vornix_GetBufferOut(instance);
  const std::size_t chunkBytes = vornix_GetProcessChunkFrames(instance) * kBytesPerFrame;
  if (input == nullptr || output == nullptr || chunkBytes == 0) return 0;

  while (*stop == 0) {
    if (readChunk(fds_[0], reinterpret_cast<char*>(input), chunkBytes, stop) != ReadResult::Complete) return 0;
    if (*stop != 0) return 0;
    vornix_ProcessAudio(instance, input, output);
    if (!writeChunk(fds_[1], reinterpret_cast<const char*>(output), chunkBytes, stop) && *stop == 0)
      VLOG(LogLevel::ERROR) << "Failed to write audio output";
  }
  return 0;
}

}  // namespace vornix
