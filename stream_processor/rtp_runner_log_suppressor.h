#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

#include "core/logger.h"

namespace vornix {

// Keeps one kind of stream irregularity from flooding the log: within a
// 10-second window at most 5 lines (or as many as given) get through, then one
// "suspending" line; the first line after the window tells how many were held
// back and opens a new cycle.
class LogSuppressor {
 public:
  static constexpr std::uint32_t kLinesPerWindow = 5;
  static constexpr double kWindowNanoseconds = 10'000'000'000.0;

  explicit LogSuppressor(std::uint32_t linesPerWindow = kLinesPerWindow) : linesPerWindow_(linesPerWindow) {}

  struct Verdict {
    bool log;                // the message may be written
    std::uint32_t toReport;  // lines held back before this one (0 = none)
  };

  LogSuppressor(const LogSuppressor&) = delete;
  LogSuppressor& operator=(const LogSuppressor&) = delete;

  // Bookkeeping for one irregularity, on the steady clock.
  Verdict admit();
  // The same at a given steady-clock time, so the window can be tested
  // without waiting for it.
  Verdict admit(std::int64_t nowNanoseconds);

  // Writes the bookkeeping's own WARN line for `verdict`, if any ("(<check>:
  // skipped <n> logs)" or "(<check>: too much logs, suspending...)"), and
  // tells whether the check's message itself is to be written. Never called
  // under the lock.
  static bool announce(const Verdict& verdict, const char* checkName);

  // At the end of a run: "(<check>: skipped <n> logs)" when lines are still
  // held back, so that no count goes unsaid; the cycle starts over.
  void flush(const char* checkName);

  // For tests; read on the owner's thread only.
  std::uint32_t linesInCycle() const { return lines_; }
  std::uint32_t suppressedInCycle() const { return suppressed_; }

 private:
  std::mutex mutex_;
  std::uint32_t linesPerWindow_;
  bool started_ = false;
  std::uint32_t lines_ = 0;
  std::uint32_t suppressed_ = 0;
  std::int64_t windowStart_ = 0;
  std::uint32_t toReport_ = 0;
};

inline LogSuppressor::Verdict LogSuppressor::admit() {
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  return admit(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
}

inline LogSuppressor::Verdict LogSuppressor::admit(std::int64_t nowNanoseconds) {
  std::lock_guard lock(mutex_);
  toReport_ = suppressed_;
  if (!started_) {
    windowStart_ = nowNanoseconds;
    started_ = true;
    toReport_ = 0;
  }
  if (static_cast<double>(nowNanoseconds - windowStart_) > kWindowNanoseconds) {
    // The window ran out: this line opens a new cycle, whose window starts
    // at the next irregularity.
    started_ = false;
    suppressed_ = 0;
    lines_ = 1;
    return {true, toReport_};
  }
  if (lines_ < linesPerWindow_) {
    ++lines_;
    return {true, toReport_};
  }
  ++suppressed_;
  return {false, toReport_};
}

inline bool LogSuppressor::announce(const Verdict& verdict, const char* checkName) {
  if (verdict.log) {
    if (verdict.toReport != 0) {
      VLOG(LogLevel::WARN) << "(" << checkName << ": skipped " << verdict.toReport << " logs)";
    }
    return true;
  }
  if (verdict.toReport == 0) {
    VLOG(LogLevel::WARN) << "(" << checkName << ": too much logs, suspending...)";
  }
  return false;
}

inline void LogSuppressor::flush(const char* checkName) {
  std::uint32_t held = 0;
  {
    std::lock_guard lock(mutex_);
    held = suppressed_;
    started_ = false;
    lines_ = 0;
    suppressed_ = 0;
  }
  if (held != 0) VLOG(LogLevel::WARN) << "(" << checkName << ": skipped " << held << " logs)";
}

}  // namespace vornix
