// Lines for a descriptor that may stop taking them (a pipe nobody reads, a
// terminal paused with Ctrl-S): they wait in a bounded buffer that a thread
// of its own writes out, so the threads that post them never wait for the
// descriptor. When the buffer is full, lines are dropped and counted; once
// the lines before the gap are written, one line tells how many were dropped.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace vornix {

class BoundedLineWriter {
 public:
  // The line that stands for `dropped` lines lost at one place (with its
  // newline). Called on the writing thread.
  using DroppedLine = std::function<std::string(std::uint64_t dropped)>;

  static constexpr std::size_t kDefaultCapacityBytes = 256 * 1024;
  // How long the destructor keeps writing without any progress before it
  // leaves the rest, so that a stalled reader cannot keep a process alive.
  static constexpr std::chrono::milliseconds kDefaultPatience{2000};

  BoundedLineWriter(int fd, DroppedLine droppedLine, std::size_t capacityBytes = kDefaultCapacityBytes);
  // Writes what is still buffered while the descriptor takes it (see
  // kDefaultPatience); a writing thread stuck in write() is left behind and
  // keeps only its own share of the state.
  ~BoundedLineWriter();
  BoundedLineWriter(const BoundedLineWriter&) = delete;
  BoundedLineWriter& operator=(const BoundedLineWriter&) = delete;

  // Any thread. Copies the text (whole lines, newline included) into the
  // buffer, or drops it whole when it does not fit; never waits for the
  // descriptor, only for other posters' copies. False when dropped.
  bool post(std::string_view text);

  // Waits until everything posted before the call is written, or until the
  // descriptor has taken nothing for `patience`. True when all was written.
  bool flush(std::chrono::milliseconds patience);

 private:
  struct State;
  static void run(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
};

// The text of the notice for standard error, without a newline:
// "Dropped <n> log lines: standard error was blocked".
std::string droppedLogLinesText(std::uint64_t dropped);

}  // namespace vornix
