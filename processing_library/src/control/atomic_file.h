// Whole-file reads and atomic whole-file writes (temporary file + rename).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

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

enum class Links { kFollow, kRefuse };

// Reads a whole regular file of at most maxBytes. Opened without blocking, so
// a FIFO or device in its place is refused at once instead of hanging or
// streaming without end. With Links::kRefuse a symbolic link at path counts
// as not a regular file.
FileRead readSmallFile(const std::filesystem::path& path, std::size_t maxBytes,
                       Links links = Links::kFollow);
// Writes text to a temporary file beside path (<file name>.tmp.<pid>.<n>,
// the file name shortened, never inside a UTF-8 character, when the whole
// would pass the folder's file-name limit), flushes it and renames it over
// path; false (and no change to path) on any failure.
bool writeFileAtomically(const std::filesystem::path& path, const std::string& text);

struct TemporaryFileName {
  std::string target;  // the file name the save was for, maybe shortened
  pid_t pid;           // the saving process
  std::size_t suffixBytes;  // ".tmp.<pid>.<n>"

  // Whether a save to fileName, in a folder whose names are limited to
  // nameLimit bytes, may have left this file.
  bool isFor(const std::string& fileName, std::size_t nameLimit) const;
};
// What a name of writeFileAtomically's temporary files tells; nullopt for
// every other name.
std::optional<TemporaryFileName> parseTemporaryFileName(std::string_view name);
// The longest file name the folder takes.
std::size_t fileNameLimit(const std::filesystem::path& folder);

// Removes the temporary files in folder (regular files only) that saves to a
// file isTarget accepts (given the target as the temporary name has it) left
// behind, when their process no longer runs: a
// save that was interrupted never renames them. A file whose process runs, or
// whose pid another process has taken since, is kept. Returns how many were
// removed.
std::size_t removeStaleTemporaryFiles(const std::filesystem::path& folder,
                                      const std::function<bool(const TemporaryFileName&)>& isTarget);

}  // namespace vornix::stub
