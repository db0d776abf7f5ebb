/*
 * Fills a pipe to the brim, hands out a path to its writing end, and later drains it on a thread
 * that drops the filling and collects the rest. The mutex guards the collected text and the end
 * flag, and each change wakes the waiting methods. The end is seen only when the test and the
 * child have both let go of the writing end.
 */
#include "stalled_pipe.h"

#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>

namespace vornix::testsupport {

StalledPipe::StalledPipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  readFd_ = fds[0];
  writeFd_ = fds[1];
  // The smallest pipe the kernel makes: one page, filled to the last byte.
  ::fcntl(writeFd_, F_SETPIPE_SZ, 4096);
  ::fcntl(writeFd_, F_SETFL, O_NONBLOCK);
  const char filler[256] = {};
  for (ssize_t n; (n = ::write(writeFd_, filler, sizeof filler)) > 0;) filled_ += static_cast<std::size_t>(n);
  // Single bytes take up whatever room is too small for a 256-byte block; the non-blocking write
  // then fails instead of waiting.
  for (ssize_t n; (n = ::write(writeFd_, filler, 1)) > 0;) filled_ += static_cast<std::size_t>(n);
  ::fcntl(writeFd_, F_SETFL, 0);
}

StalledPipe::~StalledPipe() {
  // Must come before the join: a writing end still open here would keep the reader blocked.
  if (writeFd_ >= 0) ::close(writeFd_);
  // The child (made after this pipe, so gone before it) held the last
  // writing end: the reader has seen the end.
  if (reader_.joinable()) reader_.join();
  ::close(readFd_);
}

std::filesystem::path StalledPipe::writerPath() const {
  return "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(writeFd_);
}

void StalledPipe::childStarted() {
  ::close(writeFd_);
  writeFd_ = -1;
}

void StalledPipe::startReading() { reader_ = std::thread([this] { read(); }); }

void StalledPipe::read() {
  std::size_t toSkip = filled_;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(readFd_, buffer, sizeof buffer);
    if (n <= 0) break;
    // With 100 filler bytes left and 300 read, the last 200 are kept.
    std::size_t skip = std::min(toSkip, static_cast<std::size_t>(n));
    toSkip -= skip;
    std::lock_guard lock(mutex_);
    received_.append(buffer + skip, static_cast<std::size_t>(n) - skip);
    changed_.notify_all();
  }
  std::lock_guard lock(mutex_);
  ended_ = true;
  changed_.notify_all();
}

bool StalledPipe::waitFor(std::string_view text, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, timeout, [&] { return ended_ || received_.find(text) != std::string::npos; });
  return received_.find(text) != std::string::npos;
}

std::string StalledPipe::textAtEnd(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, timeout, [&] { return ended_; });
  return received_;
}

}  // namespace vornix::testsupport
