// Whole-file reads and atomic whole-file writes (temporary file + rename).
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace vornix::stub {

// The largest state or preset file read; both hold a few hundred bytes.
inline constexpr std::size_t kMaxSettingsFileBytes = 64 * 1024;

struct FileRead {
  enum class Outcome { kRead, kMissing, kNotRegular, kTooLarge, kFailed };
  Outcome outcome = Outcome::kFailed;
  std::string text;  // kRead only

  bool ok() const { return outcome == Outcome::kRead; }
  // Why the file was not read, for a log line ("not a regular file", ...).
  std::string reason(std::size_t maxBytes) const;
};

// Reads a whole regular file of at most maxBytes. Opened without blocking, so
// a FIFO or device in its place is refused at once instead of hanging or
// streaming without end.
FileRead readSmallFile(const std::filesystem::path& path, std::size_t maxBytes);
// Writes text to a temporary file beside path, flushes it and renames it over
// path; false (and no change to path) on any failure.
bool writeFileAtomically(const std::filesystem::path& path, const std::string& text);

}  // namespace vornix::stub
