// Fixed facts of the library, each overridable by its test knob.
#pragma once

#include <cstdint>

namespace vornix::stub {

inline constexpr const char* kLibraryVersion = "1.0.0 stand-in";
inline constexpr const char* kProcessorName = "VORNIX.ZQ Stand-in";
inline constexpr unsigned kDefaultChunkFrames = 64;
inline constexpr unsigned kDefaultDelayFrames = 240;

// Ascending, ended by 0.
const std::uint32_t* possibleChunkSizes();
bool isPossibleChunkSize(unsigned frames);

}  // namespace vornix::stub
