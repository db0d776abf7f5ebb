// Conversions between the library's float samples and the raw PCM formats
// (codes 1..8: S16_LE S16_BE S24_LE S24_BE S32_LE S32_BE F32_LE F32_BE).
// Integers map full scale to [-1, 1); on the way out values are rounded to
// nearest and clipped, never wrapped; NaN becomes 0.
#pragma once

#include <cstddef>

namespace vornix::stub {

// 2, 3 or 4; 0 for an unknown code.
int bytesPerFormatSample(int format) noexcept;
// "S16_LE" ... "F32_BE"; nullptr for an unknown code.
const char* formatName(int format) noexcept;
// Case-insensitive; accepts the names above and S16, S24, S32, F32, FLOAT,
// FLOAT_LE, FLOAT_BE. 0 for anything else (also nullptr).
int formatFromName(const char* name) noexcept;

// Return the samples converted, or -1 for an unknown format or null pointer.
int convertFromFormat(const void* source, float* destination, std::size_t samples, int format) noexcept;
int convertToFormat(const float* source, void* destination, std::size_t samples, int format) noexcept;

}  // namespace vornix::stub
