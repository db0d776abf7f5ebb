/*
 * Captures the level, thread, source position and clock when a record is built, then collects text
 * until a sink asks for it. The signature and file pointers are kept without a copy, so both
 * strings must outlive the record. The message and the function name are computed on request into
 * member caches, which is why those two accessors are not const.
 */
#include "core/log_record.h"

#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>

namespace vornix {

namespace {

int currentThreadId() { return static_cast<int>(::syscall(SYS_gettid)); }

}  // namespace

LogRecord::LogRecord(int level, const char* functionSignature, std::int64_t line, const char* file,
                     void* context)
    : level_(level),
      threadId_(currentThreadId()),
      context_(context),
      line_(line),
      functionSignature_(functionSignature != nullptr ? functionSignature : ""),
      file_(file != nullptr ? file : "") {
  timeval now{};
  ::gettimeofday(&now, nullptr);
  seconds_ = now.tv_sec;
  // tv_usec stays below 1000000, so the quotient fits the field: 999999 gives 999.
  milliseconds_ = static_cast<std::uint16_t>(now.tv_usec / 1000);
}

std::pair<std::int64_t, std::uint16_t> LogRecord::timestamp() const {
  return {seconds_, milliseconds_};
}

int LogRecord::level() const { return level_; }

int LogRecord::threadId() const { return threadId_; }

void* LogRecord::context() const { return context_; }

std::int64_t LogRecord::line() const { return line_; }

const char* LogRecord::message() {
  // str() returns a temporary; the member copy keeps the returned pointer valid after this call.
  messageCache_ = text_.str();
  return messageCache_.c_str();
}

const char* LogRecord::functionName() {
  // "int ns::f(int)" gives "ns::f": the word that stands right before the
  // first parenthesis.
  const char* open = std::strchr(functionSignature_, '(');
  // Without a parenthesis the whole text is the name, so an empty signature gives an empty name.
  if (open == nullptr) {
    functionNameCache_ = functionSignature_;
  } else {
    const char* start = functionSignature_;
    for (const char* p = functionSignature_; p < open; ++p) {
      if (*p == ' ') start = p + 1;
    }
    functionNameCache_.assign(start, open);
  }
  return functionNameCache_.c_str();
}

const char* LogRecord::file() const { return file_; }

}  // namespace vornix
