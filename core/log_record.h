#pragma once

#include <cstdint>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>

namespace vornix {

// One log message. Built on the stack by the thread that writes the message
// and handed to every sink of the logger; never shared between threads.
class LogRecord {
 public:
  // Reads the thread id first and the clock last, so the time stamp is as
  // close as possible to the moment the message is handed on.
  LogRecord(int level, const char* functionSignature, std::int64_t line, const char* file,
            void* context);
  virtual ~LogRecord() = default;

  LogRecord(const LogRecord&) = delete;
  LogRecord& operator=(const LogRecord&) = delete;

  // Wall-clock time of construction: whole seconds since the epoch and 0..999 ms.
  virtual std::pair<std::int64_t, std::uint16_t> timestamp() const;
  virtual int level() const;
  // Kernel thread id (gettid) of the constructing thread.
  virtual int threadId() const;
  virtual void* context() const;
  virtual std::int64_t line() const;
  // The text written so far; stays valid until the next call or destruction.
  virtual const char* message();
  // The bare function name taken from the signature given at construction.
  virtual const char* functionName();
  virtual const char* file() const;

  // Where the message parts go; prefer the operator<< below, which prints a
  // null C string as "(null)".
  std::ostringstream& text() { return text_; }

 private:
  std::int64_t seconds_ = 0;
  std::uint16_t milliseconds_ = 0;
  int level_;
  int threadId_;
  void* context_;
  std::int64_t line_;
  std::ostringstream text_;
  const char* functionSignature_;
  const char* file_;
  std::string functionNameCache_;
  std::string messageCache_;
};

template <typename T>
LogRecord& operator<<(LogRecord& record, const T& value) {
  record.text() << value;
  return record;
}

inline LogRecord& operator<<(LogRecord& record, const char* text) {
  record.text() << (text != nullptr ? text : "(null)");
  return record;
}

inline LogRecord& operator<<(LogRecord& record, char* text) {
  return record << static_cast<const char*>(text);
}

inline LogRecord& operator<<(LogRecord& record, std::ostream& (*manipulator)(std::ostream&)) {
  record.text() << manipulator;
  return record;
}

}  // namespace vornix
