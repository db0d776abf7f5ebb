/*
 * Translates between format codes, sample sizes and names with two fixed tables. One is indexed by
 * the code and serves sizes and names; the other is searched by name and also holds the aliases.
 * Codes are range-checked before they index a table.
 */
#include "core/sample_format.h"

#include <cctype>
#include <string>

#include "core/logger.h"

namespace vornix {

namespace {

struct FormatEntry {
  const char* name;
  int bytes;
};

// Must stay in the order of the SampleFormat codes, which start at 1: S24_BE is 4, so it reads
// index 3 and gives 3 bytes.
constexpr FormatEntry kFormats[] = {
    {"S16_LE", 2}, {"S16_BE", 2}, {"S24_LE", 3}, {"S24_BE", 3},
    {"S32_LE", 4}, {"S32_BE", 4}, {"F32_LE", 4}, {"F32_BE", 4},
};

bool isKnownFormat(int format) { return format >= S16_LE && format <= F32_BE; }

struct NameAlias {
  const char* name;
  int format;
};

// Names must be upper case to match, since the input is raised first. A name without a byte order
// means little-endian.
constexpr NameAlias kNameAliases[] = {
    {"S16_LE", S16_LE}, {"S16", S16_LE},      {"S16_BE", S16_BE},   {"S24_LE", S24_LE},
    {"S24", S24_LE},    {"S24_BE", S24_BE},   {"S32_LE", S32_LE},   {"S32", S32_LE},
    {"S32_BE", S32_BE}, {"F32_LE", F32_LE},   {"F32", F32_LE},      {"FLOAT_LE", F32_LE},
    {"FLOAT", F32_LE},  {"F32_BE", F32_BE},   {"FLOAT_BE", F32_BE},
};

}  // namespace

int bytesPerSample(int format) {
  if (!isKnownFormat(format)) {
    VLOG(LogLevel::ERROR) << "  unhandled format of audio";
    return 0;
  }
  return kFormats[format - 1].bytes;
}

const char* sampleFormatName(int format) {
  return isKnownFormat(format) ? kFormats[format - 1].name : nullptr;
}

int parseSampleFormat(const char* name) {
  if (name == nullptr) return kNoSampleFormat;
  std::string upper(name);
  // The cast to unsigned char matters because toupper is undefined for negative values other than
  // EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const NameAlias& alias : kNameAliases) {
    if (upper == alias.name) return alias.format;
  }
  return kNoSampleFormat;
}

}  // namespace vornix
