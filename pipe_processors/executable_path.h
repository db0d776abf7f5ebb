#pragma once

#include <filesystem>

namespace vornix {

// The absolute, symbolic-link-free path of the running program file (found
// with dladdr on one of its own functions, then realpath); empty when either
// fails.
std::filesystem::path executablePath();

}  // namespace vornix
