/*
 * Sorts a name into a local path or an FFmpeg URL by asking the file system first; the text of the
 * name decides only when neither the name nor its folder exists.
 */
#include "file_processor/local_file_name.h"

#include <sys/stat.h>

#include <cstring>
#include <filesystem>

namespace vornix {

namespace {

constexpr const char* kFileProtocol = "file:";
constexpr std::size_t kFileProtocolLength = 5;

// FFmpeg reads a leading run of these characters followed by ':' as the
// name of a protocol.
constexpr const char* kSchemeCharacters =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.";

bool hasProtocolPrefix(const std::string& name) {
  const std::size_t length = std::strspn(name.c_str(), kSchemeCharacters);
  return length > 0 && length < name.size() && name[length] == ':';
}

bool folderExists(const std::string& name) {
  const std::filesystem::path parent = std::filesystem::path(name).parent_path();
  struct stat status {};
  // A bare name has an empty parent, which stat would reject, so the current folder stands in.
  return ::stat(parent.empty() ? "." : parent.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

}  // namespace

std::optional<std::string> localPathOf(const std::string& name) {
  if (name.empty()) return std::nullopt;
  struct stat status {};
  // lstat lets a dangling link count as existing. "take:2.wav" has no folder part, so "." is
  // checked and the name comes back whole.
  if (::lstat(name.c_str(), &status) == 0 || folderExists(name) || !hasProtocolPrefix(name)) return name;
  if (name.compare(0, kFileProtocolLength, kFileProtocol) == 0) return name.substr(kFileProtocolLength);
  return std::nullopt;
}

std::string localFileUrl(const std::string& path) { return kFileProtocol + path; }

}  // namespace vornix
