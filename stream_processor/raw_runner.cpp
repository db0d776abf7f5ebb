#include "stream_processor/raw_runner.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <utility>

#include "core/logger.h"
#include "stream_processor/run_status.h"
#include "vornix.h"

namespace vornix {

namespace {

constexpr std::size_t kBytesPerFrame = 2 * sizeof(float);

enum class Transfer { Complete, Ended, Stopped, Failed };

// How long one wait for input or output room lasts before the stop flag is
// tested again. A stop signal usually interrupts the wait at once, but it may
// be taken by another thread of the process, so the wait is bounded.
constexpr int kWaitMilliseconds = 100;

// Waits until the descriptor is ready for `events` or the stop flag is set.
// Readiness includes an error or a hang-up, which the next read or write
// then reports. False when stopped or when the descriptor cannot be waited on.
bool waitReady(int fd, short events, const volatile StopFlag* stop) {
  while (*stop == 0) {
    pollfd waiting{fd, events, 0};
    const int ready = poll(&waiting, 1, kWaitMilliseconds);
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
  return false;
}

// Reads straight into the library's buffer until `bytes` arrived. Every read
// is made only once the input is ready, so a pipe that delivers nothing (or a
// non-blocking one) never keeps a stop waiting; the stop flag is tested
// between reads, and a stop leaves the chunk incomplete.
Transfer readChunk(int fd, char* buffer, std::size_t bytes, const volatile StopFlag* stop) {
  std::size_t received = 0;
  while (received < bytes) {
    if (!waitReady(fd, POLLIN, stop)) return *stop != 0 ? Transfer::Stopped : Transfer::Failed;
    const ssize_t result = read(fd, buffer + received, bytes - received);
    if (result == 0) return Transfer::Ended;
    if (result < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      VLOG(LogLevel::ERROR) << "Failed to read audio input: " << std::strerror(errno);
      return Transfer::Failed;
    }
    received += static_cast<std::size_t>(result);
  }
  return Transfer::Complete;
}

// Writes the whole chunk, in pieces an output that reported room takes
// without blocking (PIPE_BUF bytes for a pipe), so a reader that stops
// reading never keeps a stop waiting; a non-blocking output that is full is
// waited for, and a partial write is completed, so the output never loses a
// chunk or splits a frame.
Transfer writeChunk(int fd, const char* data, std::size_t bytes, const volatile StopFlag* stop) {
  std::size_t written = 0;
  while (written < bytes) {
    if (!waitReady(fd, POLLOUT, stop)) return *stop != 0 ? Transfer::Stopped : Transfer::Failed;
    const ssize_t result = write(fd, data + written, std::min<std::size_t>(bytes - written, PIPE_BUF));
    if (result >= 0) {
      written += static_cast<std::size_t>(result);
      continue;
    }
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    VLOG(LogLevel::ERROR) << "Failed to write audio output: "
                          << (errno == EPIPE ? "the reader is gone" : std::strerror(errno));
    return Transfer::Failed;
  }
  return Transfer::Complete;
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
  if (!processInstance || processInstance->instance == nullptr) return kRunCouldNotStart;
  ProcessHandle instance = processInstance->instance;
  float* input = vornix_GetBufferIn(instance);
  float* output = vornix_GetBufferOut(instance);
  const std::size_t chunkBytes = vornix_GetProcessChunkFrames(instance) * kBytesPerFrame;
  if (input == nullptr || output == nullptr || chunkBytes == 0) return kRunCouldNotStart;

  while (*stop == 0) {
    const Transfer read = readChunk(fds_[0], reinterpret_cast<char*>(input), chunkBytes, stop);
    if (read == Transfer::Failed) return kRunFailed;
    if (read != Transfer::Complete || *stop != 0) return kRunEnded;
    vornix_ProcessAudio(instance, input, output);
    // An output that fails once (the reader gone, a full disk) takes no more
    // audio: the run ends instead of losing every chunk after it.
    if (writeChunk(fds_[1], reinterpret_cast<const char*>(output), chunkBytes, stop) == Transfer::Failed)
      return kRunFailed;
  }
  return kRunEnded;
}

}  // namespace vornix
