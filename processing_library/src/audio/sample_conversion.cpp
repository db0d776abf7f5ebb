#include "audio/sample_conversion.h"

#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace vornix::stub {
namespace {

enum FormatCode : int {
  kS16Le = 1, kS16Be = 2, kS24Le = 3, kS24Be = 4,
  kS32Le = 5, kS32Be = 6, kF32Le = 7, kF32Be = 8,
};

struct FormatEntry {
  const char* name;
  int bytesPerSample;
};

// Indexed by format code; entry 0 is "no format".
constexpr FormatEntry kFormats[] = {
    {nullptr, 0},   {"S16_LE", 2}, {"S16_BE", 2}, {"S24_LE", 3}, {"S24_BE", 3},
    {"S32_LE", 4},  {"S32_BE", 4}, {"F32_LE", 4}, {"F32_BE", 4},
};
constexpr int kFormatCount = static_cast<int>(sizeof(kFormats) / sizeof(kFormats[0]));

struct NameAlias {
  std::string_view name;
  int format;
};

constexpr NameAlias kNames[] = {
    {"S16_LE", kS16Le}, {"S16", kS16Le},      {"S16_BE", kS16Be},   {"S24_LE", kS24Le},
    {"S24", kS24Le},    {"S24_BE", kS24Be},   {"S32_LE", kS32Le},   {"S32", kS32Le},
    {"S32_BE", kS32Be}, {"F32_LE", kF32Le},   {"F32", kF32Le},      {"FLOAT_LE", kF32Le},
    {"FLOAT", kF32Le},  {"F32_BE", kF32Be},   {"FLOAT_BE", kF32Be},
};

// Integer full scale maps to [-1, 1): a sample is value / 2^(bits-1).
constexpr double kScale16 = 32768.0;
constexpr double kScale24 = 8388608.0;
constexpr double kScale32 = 2147483648.0;

// Bytes are assembled explicitly so the code is right on any host byte order;
// compilers turn these into plain (byte-swapped) loads and stores.
inline std::uint32_t load16(const unsigned char* p, bool bigEndian) {
  return bigEndian ? (std::uint32_t{p[0]} << 8) | p[1] : (std::uint32_t{p[1]} << 8) | p[0];
}
inline std::uint32_t load24(const unsigned char* p, bool bigEndian) {
  return bigEndian ? (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2]
                   : (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
}
inline std::uint32_t load32(const unsigned char* p, bool bigEndian) {
  return bigEndian ? (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
                         (std::uint32_t{p[2]} << 8) | p[3]
                   : (std::uint32_t{p[3]} << 24) | (std::uint32_t{p[2]} << 16) |
                         (std::uint32_t{p[1]} << 8) | p[0];
}
inline void store(unsigned char* p, std::uint32_t bits, int bytes, bool bigEndian) {
  for (int i = 0; i < bytes; ++i) {
    const int shift = bigEndian ? 8 * (bytes - 1 - i) : 8 * i;
    p[i] = static_cast<unsigned char>(bits >> shift);
  }
}

// Rounds to nearest (halves away from zero) and clips to the integer range;
// NaN becomes 0. Done in double, where x * 2^(bits-1) and the added half are
// exact, and without lrint, which is a library call on baseline x86-64.
inline std::int32_t toInteger(float x, double scale, double lowest, double highest) {
  const double v = static_cast<double>(x) * scale;
  if (!(v > lowest)) return std::isnan(v) ? 0 : static_cast<std::int32_t>(lowest);
  if (v >= highest) return static_cast<std::int32_t>(highest);
  return static_cast<std::int32_t>(v < 0.0 ? v - 0.5 : v + 0.5);
}
inline std::int32_t toInt16(float x) { return toInteger(x, kScale16, -32768.0, 32767.0); }
inline std::int32_t toInt24(float x) { return toInteger(x, kScale24, -8388608.0, 8388607.0); }
inline std::int32_t toInt32(float x) {
  return toInteger(x, kScale32, -2147483648.0, 2147483647.0);
}

// Float passes through with its headroom (it cannot wrap); only NaN is
// replaced, so that it never reaches the processing or a receiver.
inline float cleanFloat(float x) { return std::isnan(x) ? 0.0f : x; }

inline float bitsToFloat(std::uint32_t bits) {
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}
inline std::uint32_t floatToBits(float value) {
  std::uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

}  // namespace

int bytesPerFormatSample(int format) noexcept {
  if (format <= 0 || format >= kFormatCount) return 0;
  return kFormats[format].bytesPerSample;
}

const char* formatName(int format) noexcept {
  if (format <= 0 || format >= kFormatCount) return nullptr;
  return kFormats[format].name;
}

int formatFromName(const char* name) noexcept {
  if (name == nullptr) return 0;
  // The longest name is 8 characters; anything longer is unknown.
  char upper[16];
  std::size_t length = 0;
  for (; name[length] != '\0'; ++length) {
    if (length + 1 >= sizeof upper) return 0;
    upper[length] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[length])));
  }
  const std::string_view wanted(upper, length);
  for (const auto& alias : kNames) {
    if (alias.name == wanted) return alias.format;
  }
  return 0;
}

int convertFromFormat(const void* source, float* destination, std::size_t samples,
                      int format) noexcept {
  const int bytes = bytesPerFormatSample(format);
  if (bytes == 0 || source == nullptr || destination == nullptr) return -1;
  if (samples > static_cast<std::size_t>(INT32_MAX)) return -1;
  const auto* in = static_cast<const unsigned char*>(source);
  const bool bigEndian = format % 2 == 0;
  switch (format) {
    case kS16Le:
    case kS16Be:
      for (std::size_t i = 0; i < samples; ++i, in += 2) {
        const auto value = static_cast<std::int16_t>(load16(in, bigEndian));
        destination[i] = static_cast<float>(value) * (1.0f / 32768.0f);
      }
      break;
    case kS24Le:
    case kS24Be:
      for (std::size_t i = 0; i < samples; ++i, in += 3) {
        // Sign-extend from bit 23 through the top byte.
        const auto value = static_cast<std::int32_t>(load24(in, bigEndian) << 8) >> 8;
        destination[i] = static_cast<float>(value) * (1.0f / 8388608.0f);
      }
      break;
    case kS32Le:
    case kS32Be:
      for (std::size_t i = 0; i < samples; ++i, in += 4) {
        const auto value = static_cast<std::int32_t>(load32(in, bigEndian));
        // Scaling by a power of two is exact: one rounding, in the int-to-float.
        destination[i] = static_cast<float>(value) * (1.0f / 2147483648.0f);
      }
      break;
    default:  // kF32Le, kF32Be
      for (std::size_t i = 0; i < samples; ++i, in += 4) {
        destination[i] = cleanFloat(bitsToFloat(load32(in, bigEndian)));
      }
      break;
  }
  return static_cast<int>(samples);
}

int convertToFormat(const float* source, void* destination, std::size_t samples,
                    int format) noexcept {
  const int bytes = bytesPerFormatSample(format);
  if (bytes == 0 || source == nullptr || destination == nullptr) return -1;
  if (samples > static_cast<std::size_t>(INT32_MAX)) return -1;
  auto* out = static_cast<unsigned char*>(destination);
  const bool bigEndian = format % 2 == 0;
  switch (format) {
    case kS16Le:
    case kS16Be:
      for (std::size_t i = 0; i < samples; ++i, out += 2) {
        store(out, static_cast<std::uint32_t>(toInt16(source[i])), 2, bigEndian);
      }
      break;
    case kS24Le:
    case kS24Be:
      for (std::size_t i = 0; i < samples; ++i, out += 3) {
        store(out, static_cast<std::uint32_t>(toInt24(source[i])), 3, bigEndian);
      }
      break;
    case kS32Le:
    case kS32Be:
      for (std::size_t i = 0; i < samples; ++i, out += 4) {
        store(out, static_cast<std::uint32_t>(toInt32(source[i])), 4, bigEndian);
      }
      break;
    default:  // kF32Le, kF32Be
      for (std::size_t i = 0; i < samples; ++i, out += 4) {
        store(out, floatToBits(cleanFloat(source[i])), 4, bigEndian);
      }
      break;
  }
  return static_cast<int>(samples);
}

}  // namespace vornix::stub
