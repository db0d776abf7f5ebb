// Fixed-size blocks read from a file descriptor through one large buffer, with
// a hook that runs before the reader would wait for input.
#pragma once

#include <cstddef>
#include <span>

namespace vornix {

class BlockReader {
 public:
  enum class Result {
    Block,        // the block is filled
    InputStopped, // end of input or a read error (readError()); a partial block is dropped
    HookFailed,   // beforeWaiting returned false; nothing was read
    Stopped       // stopRequested said so; what is buffered stays
  };
  // Runs when no whole block is buffered and the descriptor has nothing ready
  // right now: the last moment to hand on what is held before blocking.
  using BeforeWaiting = bool (*)();
  // Asked before each block and, while the reader waits for input, at least
  // every kStopCheckMilliseconds: true ends the read with Stopped.
  using StopRequested = bool (*)();
  static constexpr int kStopCheckMilliseconds = 100;

  // `buffer` is used as given (no allocation) and must outlive the reader.
  // Without `stopRequested` the reader waits in read() until input comes.
  BlockReader(int fd, std::span<std::byte> buffer, BeforeWaiting beforeWaiting,
              StopRequested stopRequested = nullptr);

  // Copies the next block.size() bytes (at most the buffer's size) into
  // `block`. Each system call takes as much as is ready, up to the free part
  // of the buffer, so a fast source costs one read per buffer, not per block.
  Result read(std::span<std::byte> block);

  // The errno of the read that failed, 0 after a plain end of input.
  int readError() const { return readError_; }

 private:
  bool inputReady(int timeoutMilliseconds) const;
  // Waits until input is ready or a stop is asked for; false on a stop.
  bool waitForInputUnlessStopped() const;

  int fd_;
  std::span<std::byte> buffer_;
  BeforeWaiting beforeWaiting_;
  StopRequested stopRequested_;
  std::size_t begin_ = 0;  // first unread byte
  std::size_t end_ = 0;    // one past the last buffered byte
  int readError_ = 0;
};

}  // namespace vornix
