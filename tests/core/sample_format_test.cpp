/*
 * Checks the sample format helpers against fixed widths, against the public library functions and
 * against each other: a format's name must parse back to its code. Codes outside the known range
 * and unknown names must give 0.
 */
#include "core/sample_format.h"

#include <gtest/gtest.h>

#include "log_capture.h"
#include "vornix.h"

namespace vornix {
namespace {

TEST(SampleFormatTest, WidthsAndNamesMatchTheLibrary) {
  // Indexed by code minus one, as the codes start at 1: code 3 reads widths[2], 3 bytes.
  const int widths[] = {2, 2, 3, 3, 4, 4, 4, 4};
  for (int format = S16_LE; format <= F32_BE; ++format) {
    SCOPED_TRACE(format);
    EXPECT_EQ(bytesPerSample(format), widths[format - 1]);
    EXPECT_EQ(bytesPerSample(format), vornix_GetBytesFromFormat(format));
    // Two null names would compare equal below, so null is ruled out first.
    ASSERT_NE(sampleFormatName(format), nullptr);
    EXPECT_STREQ(sampleFormatName(format), vornix_GetFormatName(format));
    EXPECT_EQ(parseSampleFormat(sampleFormatName(format)), format);
  }
}

TEST(SampleFormatTest, UnknownCodesLogAndGiveZero) {
  // 0 and 9 lie just outside the valid codes 1 to 8.
  for (int format : {0, 9, -1}) {
    SCOPED_TRACE(format);
    test::LogCapture capture(LogLevel::ERROR);
    EXPECT_EQ(bytesPerSample(format), 0);
    EXPECT_EQ(capture.lines(), std::vector<std::string>{"ERROR   unhandled format of audio"});
    EXPECT_EQ(sampleFormatName(format), nullptr);
  }
}

TEST(SampleFormatTest, ParsesAliasesInAnyCase) {
  // A name without byte order means little endian. Nothing is trimmed: "S16 " with its trailing
  // space is unknown.
  const std::pair<const char*, int> cases[] = {
      {"s16", S16_LE},      {"S16_le", S16_LE}, {"S16_BE", S16_BE},   {"s24", S24_LE},
      {"S24_BE", S24_BE},   {"S32", S32_LE},    {"s32_be", S32_BE},   {"F32", F32_LE},
      {"float", F32_LE},    {"Float_LE", F32_LE}, {"FLOAT_BE", F32_BE}, {"f32_be", F32_BE},
      {"", 0},              {"S8", 0},          {"F64", 0},           {"S16 ", 0},
      {"L24", 0},
  };
  for (const auto& [name, format] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(parseSampleFormat(name), format);
  }
  EXPECT_EQ(parseSampleFormat(nullptr), 0);
}

}  // namespace
}  // namespace vornix
