#pragma once

namespace vornix {

// Raw PCM formats outside the library, interleaved; the codes are the ones the
// library's conversion functions take.
enum SampleFormat : int {
  kNoSampleFormat = 0,
  S16_LE = 1,
  S16_BE = 2,
  S24_LE = 3,  // packed, 3 bytes
  S24_BE = 4,  // packed, 3 bytes
  S32_LE = 5,
  S32_BE = 6,
  F32_LE = 7,
  F32_BE = 8,
};

// 2, 3 or 4; for a code outside 1..8 logs ERROR "  unhandled format of audio"
// and gives 0.
int bytesPerSample(int format);

// The table name ("S24_BE"), or null for a code outside 1..8.
const char* sampleFormatName(int format);

// The code for a name, compared in upper case (S16, S24, S32, F32, FLOAT and
// FLOAT_LE/_BE accepted), 0 for anything else.
int parseSampleFormat(const char* name);

}  // namespace vornix
