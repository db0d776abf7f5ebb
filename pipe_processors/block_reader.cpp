#include "pipe_processors/block_reader.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vornix {

BlockReader::BlockReader(int fd, std::span<std::byte> buffer, BeforeWaiting beforeWaiting,
                         StopRequested stopRequested)
    : fd_(fd), buffer_(buffer), beforeWaiting_(beforeWaiting), stopRequested_(stopRequested) {}

bool BlockReader::inputReady(int timeoutMilliseconds) const {
  pollfd input{fd_, POLLIN, 0};
  // Hang-up and errors count as ready: the read that follows reports them at once.
  return ::poll(&input, 1, timeoutMilliseconds) > 0;
}

bool BlockReader::waitForInputUnlessStopped() const {
  // A signal may come just before the wait begins, so the wait is cut into
  // short pieces instead of trusting the signal to interrupt it.
  while (!inputReady(kStopCheckMilliseconds)) {
    if (stopRequested_()) return false;
  }
  return true;
}

BlockReader::Result BlockReader::read(std::span<std::byte> block) {
  // Looked at once a block, so a source that never pauses (/dev/zero) stops too.
  if (stopRequested_ != nullptr && stopRequested_()) return Result::Stopped;
  while (end_ - begin_ < block.size()) {
    // Less than a block is left: move it to the front so the rest of the
    // buffer takes the next read in one piece.
    if (begin_ > 0) {
      std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    if (!inputReady(0)) {
      if (!beforeWaiting_()) return Result::HookFailed;
      if (stopRequested_ != nullptr && !waitForInputUnlessStopped()) return Result::Stopped;
    }
    ssize_t count;
    do {
      count = ::read(fd_, buffer_.data() + end_, buffer_.size() - end_);
    } while (count < 0 && errno == EINTR);
    if (count < 0) readError_ = errno;
    if (count <= 0) return Result::InputStopped;
    end_ += static_cast<std::size_t>(count);
  }
  std::memcpy(block.data(), buffer_.data() + begin_, block.size());
  begin_ += block.size();
  return Result::Block;
}

}  // namespace vornix
