#include "core/bounded_line_writer.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace vornix {

// Shared by the object and its writing thread, so that a thread left stuck in
// write() at the end never reaches freed memory.
struct BoundedLineWriter::State {
  State(int descriptor, DroppedLine line, std::size_t capacity)
      : fd(descriptor), droppedLine(std::move(line)), ring(capacity) {}

  // Lines before the gap are all written: the dropped-line notice is next.
  bool gapDue() const { return gap && written == gapAt; }

  const int fd;
  const DroppedLine droppedLine;

  std::mutex mutex;
  std::condition_variable wake;      // the writing thread waits here
  std::condition_variable progress;  // flush waits here
  std::vector<char> ring;
  // Running byte counts: [written, posted) is in the ring, at offsets modulo
  // its size. Only posters advance `posted`, only the writer `written`, so the
  // bytes the writer is writing are never overwritten meanwhile.
  std::uint64_t written = 0;
  std::uint64_t posted = 0;
  // Lines dropped since the last notice, and where in the stream they were.
  std::uint64_t dropped = 0;
  bool gap = false;
  std::uint64_t gapAt = 0;
  // Grows with every write and notice, so flush sees the descriptor move.
  std::uint64_t moves = 0;
  bool stopping = false;
};

namespace {

// Writes some of the bytes: the count written, or -1 when the descriptor
// refuses them for good (closed, reader gone, disk full). A non-blocking
// descriptor is waited for rather than retried at once.
ssize_t writeSome(int fd, const char* data, std::size_t size) {
  for (;;) {
    const ssize_t count = ::write(fd, data, size);
    if (count >= 0) return count;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    pollfd writable{fd, POLLOUT, 0};
    ::poll(&writable, 1, -1);
  }
}

void writeAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t count = writeSome(fd, text.data() + done, text.size() - done);
    if (count <= 0) return;
    done += static_cast<std::size_t>(count);
  }
}

}  // namespace

BoundedLineWriter::BoundedLineWriter(int fd, DroppedLine droppedLine, std::size_t capacityBytes)
    : state_(std::make_shared<State>(fd, std::move(droppedLine), capacityBytes)) {
  // Signals stay with the program's own threads: the writer only writes, and
  // a log reader that went away must not end the process through it.
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  std::thread(run, state_).detach();
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

BoundedLineWriter::~BoundedLineWriter() {
  flush(kDefaultPatience);
  std::lock_guard lock(state_->mutex);
  state_->stopping = true;
  state_->wake.notify_one();
}

bool BoundedLineWriter::post(std::string_view text) {
  State& state = *state_;
  {
    std::lock_guard lock(state.mutex);
    const std::size_t capacity = state.ring.size();
    const std::size_t free = capacity - static_cast<std::size_t>(state.posted - state.written);
    if (text.size() > free) {
      if (!state.gap) {
        state.gap = true;
        state.gapAt = state.posted;
      }
      ++state.dropped;
      return false;
    }
    const std::size_t at = static_cast<std::size_t>(state.posted % capacity);
    const std::size_t first = std::min(text.size(), capacity - at);
    std::memcpy(state.ring.data() + at, text.data(), first);
    std::memcpy(state.ring.data(), text.data() + first, text.size() - first);
    state.posted += text.size();
  }
  state.wake.notify_one();
  return true;
}

bool BoundedLineWriter::flush(std::chrono::milliseconds patience) {
  State& state = *state_;
  std::unique_lock lock(state.mutex);
  const std::uint64_t target = state.posted;
  const auto done = [&] { return state.written >= target && !(state.gap && state.gapAt <= target); };
  while (!done()) {
    const std::uint64_t moves = state.moves;
    if (!state.progress.wait_for(lock, patience, [&] { return done() || state.moves != moves; })) return false;
  }
  return true;
}

std::string droppedLogLinesText(std::uint64_t dropped) {
  return "Dropped " + std::to_string(dropped) + " log lines: standard error was blocked";
}

void BoundedLineWriter::run(const std::shared_ptr<State>& shared) {
  // Keeps the state alive for as long as this thread runs.
  const std::shared_ptr<State> keep = shared;
  State& state = *keep;
  std::unique_lock lock(state.mutex);
  for (;;) {
    state.wake.wait(lock, [&] { return state.written != state.posted || state.gap || state.stopping; });
    if (state.gapDue()) {
      const std::uint64_t count = state.dropped;
      state.dropped = 0;
      state.gap = false;
      lock.unlock();
      writeAll(state.fd, state.droppedLine(count));
      lock.lock();
      ++state.moves;
      state.progress.notify_all();
      continue;
    }
    if (state.written == state.posted) {
      if (state.stopping) break;
      continue;
    }
    const std::uint64_t end = state.gap ? std::min(state.posted, state.gapAt) : state.posted;
    const std::size_t capacity = state.ring.size();
    const std::size_t at = static_cast<std::size_t>(state.written % capacity);
    const std::size_t size = std::min(static_cast<std::size_t>(end - state.written), capacity - at);
    const char* data = state.ring.data() + at;
    lock.unlock();
    const ssize_t count = writeSome(state.fd, data, size);
    lock.lock();
    // Bytes the descriptor refused for good are let go: keeping them would
    // only stop every later line.
    state.written += count > 0 ? static_cast<std::uint64_t>(count) : size;
    ++state.moves;
    state.progress.notify_all();
  }
}

}  // namespace vornix
