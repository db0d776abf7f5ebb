// Whole-file reads and atomic whole-file writes (temporary file + rename).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace vornix::stub {

std::optional<std::string> readWholeFile(const std::filesystem::path& path);
// Writes text to a temporary file beside path, flushes it and renames it over
// path; false (and no change to path) on any failure.
bool writeFileAtomically(const std::filesystem::path& path, const std::string& text);

}  // namespace vornix::stub
