// Sample-format conversions of the library: both directions for every format,
// byte order against hand-made bytes, clipping, rounding and bad arguments.
#include "audio/sample_conversion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace vornix::stub {
namespace {

// Feeds samples and raw bytes through convertToFormat and convertFromFormat and compares the
// results with values computed here or written out by hand. The parameterised suites take their
// rows from kAllFormats and reach the converters mostly through the fixture's toBytes and
// fromBytes, which also check the returned sample count. integerFromBytes and bytesFromInteger
// give a second view of the byte layouts, so that a mistake made the same way in both directions
// of the library still shows up. The plain tests at the end check fixed byte patterns, unknown
// codes and name lookup without the fixture.
struct FormatCase {
  int code;
  const char* name;
  int bytes;
  int bits;  // 0 for float
  bool bigEndian;
};

// Row order matters: the suites below pick formats by position, the first four rows being the 16-
// and 24-bit integers and the first six all the integers. A row inserted in the middle changes
// what those slices cover.
constexpr FormatCase kAllFormats[] = {
    {1, "S16_LE", 2, 16, false}, {2, "S16_BE", 2, 16, true},  {3, "S24_LE", 3, 24, false},
    {4, "S24_BE", 3, 24, true},  {5, "S32_LE", 4, 32, false}, {6, "S32_BE", 4, 32, true},
    {7, "F32_LE", 4, 0, false},  {8, "F32_BE", 4, 0, true},
};

std::string caseName(const testing::TestParamInfo<FormatCase>& info) { return info.param.name; }
// Keeps test names stable and readable (no pointer values).
void PrintTo(const FormatCase& format, std::ostream* os) { *os << format.name; }

// Reads the integer a format's bytes hold (sign-extended).
std::int64_t integerFromBytes(const unsigned char* bytes, const FormatCase& format) {
  std::uint64_t value = 0;
  // Collects bytes from most to least significant, whichever end they sit at. For S24_LE bytes 01
  // 00 00 the loop reads index 2, 1, 0 and ends with 1.
  for (int i = 0; i < format.bytes; ++i) {
    const int index = format.bigEndian ? i : format.bytes - 1 - i;
    value = (value << 8) | bytes[index];
  }
  // Moves the sample's sign bit up to bit 63, then shifts back arithmetically to copy it down. For
  // 3 bytes the shift is 40, and 0xC00000 becomes -4194304.
  const int shift = 64 - 8 * format.bytes;
  return static_cast<std::int64_t>(value << shift) >> shift;
}

// Inverse of integerFromBytes: keeps the low format.bytes bytes of value, so negatives come out in
// two's complement. The NaN test also uses it to lay out a raw float bit pattern.
void bytesFromInteger(std::int64_t value, unsigned char* bytes, const FormatCase& format) {
  for (int i = 0; i < format.bytes; ++i) {
    const int shift = 8 * (format.bigEndian ? format.bytes - 1 - i : i);
    bytes[i] = static_cast<unsigned char>(static_cast<std::uint64_t>(value) >> shift);
  }
}

class ConversionTest : public testing::TestWithParam<FormatCase> {
 protected:
  std::vector<unsigned char> toBytes(const std::vector<float>& samples) {
    const FormatCase& format = GetParam();
    // The 0xAA fill keeps bytes the converter failed to write from passing as silence.
    std::vector<unsigned char> bytes(samples.size() * format.bytes, 0xAA);
    // EXPECT rather than ASSERT: a fatal assertion returns void, which a function with a result
    // can't do.
    EXPECT_EQ(convertToFormat(samples.data(), bytes.data(), samples.size(), format.code),
              static_cast<int>(samples.size()));
    return bytes;
  }
  std::vector<float> fromBytes(const std::vector<unsigned char>& bytes) {
    const FormatCase& format = GetParam();
    // The division drops a trailing partial sample. No test expects -99 back, so an unwritten
    // element shows.
    std::vector<float> samples(bytes.size() / format.bytes, -99.0f);
    EXPECT_EQ(convertFromFormat(bytes.data(), samples.data(), samples.size(), format.code),
              static_cast<int>(samples.size()));
    return samples;
  }
  // Largest error of one float -> format -> float trip: half a step of the
  // integer grid (rounding to nearest), none for float.
  double quantisationLimit() const {
    // For 16 bits the limit is 0.5 / 32768, about 1.53e-5. For 32 bits half a step is only
    // 2.3e-10, so the 1e-7 allowance dominates.
    const FormatCase& format = GetParam();
    if (format.bits == 0) return 0.0;
    // 32-bit values come back through float, which keeps 24 bits of mantissa.
    return 0.5 / std::ldexp(1.0, format.bits - 1) + (format.bits == 32 ? 1e-7 : 0.0);
  }
  // Magnitude of the most negative integer, 32768 for 16 bits. Integer formats only: with bits at
  // 0 the shift count would be -1.
  std::int64_t fullScale() const { return std::int64_t{1} << (GetParam().bits - 1); }
};

TEST_P(ConversionTest, SizeAndNameMatchTheTable) {
  const FormatCase& format = GetParam();
  EXPECT_EQ(bytesPerFormatSample(format.code), format.bytes);
  EXPECT_STREQ(formatName(format.code), format.name);
  EXPECT_EQ(formatFromName(format.name), format.code);
}

TEST_P(ConversionTest, FloatRoundTripStaysWithinQuantisation) {
  std::mt19937 random(7);
  // Stays below 1.0 because integer formats clip +1.0 to fullScale - 1, a whole step away and so
  // beyond the half-step limit.
  std::uniform_real_distribution<float> uniform(-1.0f, 0.9999f);
  std::vector<float> samples = {0.0f, -1.0f, 0.5f, -0.5f, 0.25f, 1e-6f, -1e-6f, 0.999f};
  for (int i = 0; i < 4000; ++i) samples.push_back(uniform(random));

  const auto back = fromBytes(toBytes(samples));
  ASSERT_EQ(back.size(), samples.size());
  const double limit = quantisationLimit();
  for (std::size_t i = 0; i < samples.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "sample " << i << " = " << samples[i]);
    // Subtracted in double so that the error itself isn't rounded. The float formats have a limit
    // of 0 and must come back exactly.
    EXPECT_LE(std::fabs(static_cast<double>(back[i]) - samples[i]), limit);
  }
}

// Formats whose integers float holds exactly (16 and 24 bits).
class ExactIntegerTest : public ConversionTest {};
// Integer formats: rounding onto the integer grid.
class IntegerGridTest : public ConversionTest {};

TEST_P(ExactIntegerTest, IntegerRoundTripIsExact) {
  const FormatCase& format = GetParam();
  // Every 16-bit value; for 24 bits the extremes and a stride through the rest.
  std::vector<std::int64_t> values;
  // A stride of 97 takes about 173,000 of the 16.7 million 24-bit values, and being odd it still
  // varies the low byte.
  const std::int64_t step = format.bits == 16 ? 1 : 97;
  for (std::int64_t v = -fullScale(); v < fullScale(); v += step) values.push_back(v);
  // The 24-bit stride steps over these three values: its last stop is 95 below the top. For 16
  // bits they are harmless duplicates.
  values.push_back(fullScale() - 1);
  values.push_back(-1);
  values.push_back(1);

  std::vector<unsigned char> bytes(values.size() * format.bytes);
  for (std::size_t i = 0; i < values.size(); ++i) {
    bytesFromInteger(values[i], &bytes[i * format.bytes], format);
  }
  const auto samples = fromBytes(bytes);
  for (std::size_t i = 0; i < values.size(); ++i) {
    // Exact equality is fair here: fullScale is a power of two, so the division changes only the
    // exponent, and 24 bits fit float's mantissa.
    ASSERT_EQ(static_cast<double>(samples[i]),
              static_cast<double>(values[i]) / static_cast<double>(fullScale()))
        << "value " << values[i];
  }
  EXPECT_EQ(toBytes(samples), bytes);
}

// On the integer grid +1.0 is already out of range, since the largest 16-bit value is 32767, while
// -1.0 maps exactly to -32768.
TEST_P(ConversionTest, ClipsInsteadOfWrapping) {
  const FormatCase& format = GetParam();
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<float> samples = {1.5f, -1.5f, 1.0f, -1.0f, inf, -inf, 1e30f, -1e30f};
  const auto bytes = toBytes(samples);
  if (format.bits == 0) {
    // Float carries its headroom; nothing to wrap.
    EXPECT_EQ(fromBytes(bytes), samples);
    return;
  }
  const std::int64_t expected[] = {fullScale() - 1, -fullScale(), fullScale() - 1, -fullScale(),
                                   fullScale() - 1, -fullScale(), fullScale() - 1, -fullScale()};
  for (std::size_t i = 0; i < samples.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "sample " << samples[i]);
    EXPECT_EQ(integerFromBytes(&bytes[i * format.bytes], format), expected[i]);
  }
}

TEST_P(IntegerGridTest, RoundsToNearestStep) {
  const FormatCase& format = GetParam();
  const double step = 1.0 / static_cast<double>(fullScale());
  // Values sit on both sides of the halfway point, so truncation would fail: 0.6 would give 0
  // instead of 1, and -2.6 would give -2. Exact halves are left out, so the tie rule stays open.
  const std::vector<float> samples = {
      static_cast<float>(0.4 * step), static_cast<float>(0.6 * step),
      static_cast<float>(-0.6 * step), static_cast<float>(2.4 * step),
      static_cast<float>(-2.6 * step)};
  const std::int64_t expected[] = {0, 1, -1, 2, -3};
  const auto bytes = toBytes(samples);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "sample " << i);
    EXPECT_EQ(integerFromBytes(&bytes[i * format.bytes], format), expected[i]);
  }
}

TEST_P(ConversionTest, NanBecomesZeroBothWays) {
  const FormatCase& format = GetParam();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const auto bytes = toBytes({nan, -nan});
  // All-zero bytes mean 0 in each of the formats, so one check serves them all. In the float
  // formats a negative zero would fail, because its sign bit makes one byte nonzero.
  for (int i = 0; i < 2 * format.bytes; ++i) EXPECT_EQ(bytes[i], 0) << "byte " << i;

  if (format.bits == 0) {
    // A NaN arriving in a float payload must not reach the processing.
    std::vector<unsigned char> nanBytes(format.bytes);
    // Written as raw bits, so no float operation touches the NaN before the converter sees it.
    const std::uint32_t nanBits = 0x7FC00001u;
    bytesFromInteger(nanBits, nanBytes.data(), format);
    EXPECT_EQ(fromBytes(nanBytes), std::vector<float>{0.0f});
  }
}

TEST_P(ConversionTest, NullPointersAreRefused) {
  const FormatCase& format = GetParam();
  float samples[2] = {};
  // Room for two samples of the widest format, 4 bytes each.
  unsigned char bytes[8] = {};
  EXPECT_EQ(convertFromFormat(nullptr, samples, 2, format.code), -1);
  EXPECT_EQ(convertFromFormat(bytes, nullptr, 2, format.code), -1);
  EXPECT_EQ(convertToFormat(nullptr, bytes, 2, format.code), -1);
  EXPECT_EQ(convertToFormat(samples, nullptr, 2, format.code), -1);
  // Zero samples with valid pointers is a success that returns 0, distinct from the -1 of a
  // refusal.
  EXPECT_EQ(convertFromFormat(bytes, samples, 0, format.code), 0);
  EXPECT_EQ(convertToFormat(samples, bytes, 0, format.code), 0);
}

// A derived fixture doesn't inherit these TEST_P bodies: ExactIntegerTest and IntegerGridTest run
// only their own, over their own rows.
INSTANTIATE_TEST_SUITE_P(AllFormats, ConversionTest, testing::ValuesIn(kAllFormats), caseName);
INSTANTIATE_TEST_SUITE_P(Formats16And24, ExactIntegerTest,
                         testing::ValuesIn(kAllFormats, kAllFormats + 4), caseName);
// The 32-bit formats can join because the tested values lie near zero, where float resolves far
// finer than one step.
INSTANTIATE_TEST_SUITE_P(IntegerFormats, IntegerGridTest,
                         testing::ValuesIn(kAllFormats, kAllFormats + 6), caseName);

// Hand-made bytes: each format's byte order and packing, independent of the
// helpers above.
struct ByteCase {
  int code;
  std::vector<unsigned char> bytes;
  // Must be exactly representable in the format, since both directions are compared for equality.
  float sample;
};

// For example, S16_LE bytes 00 40 are 0x4000 = 16384, and 16384 / 32768 = 0.5.
TEST(ConversionBytes, MatchHandMadeLayouts) {
  const ByteCase cases[] = {
      {1, {0x00, 0x40}, 0.5f},
      {2, {0x40, 0x00}, 0.5f},
      {1, {0x00, 0x80}, -1.0f},
      {2, {0xFF, 0xFF}, -1.0f / 32768.0f},
      {3, {0x00, 0x00, 0xC0}, -0.5f},
      {4, {0xC0, 0x00, 0x00}, -0.5f},
      {3, {0x01, 0x00, 0x00}, 1.0f / 8388608.0f},
      {4, {0x00, 0x00, 0x01}, 1.0f / 8388608.0f},
      {5, {0x00, 0x00, 0x00, 0x20}, 0.25f},
      {6, {0x20, 0x00, 0x00, 0x00}, 0.25f},
      {5, {0x00, 0x00, 0x00, 0x80}, -1.0f},
      {7, {0x00, 0x00, 0x00, 0x3F}, 0.5f},
      {8, {0x3F, 0x00, 0x00, 0x00}, 0.5f},
      {8, {0xBF, 0x80, 0x00, 0x00}, -1.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << formatName(c.code) << " " << c.sample);
    float sample = 0.0f;
    ASSERT_EQ(convertFromFormat(c.bytes.data(), &sample, 1, c.code), 1);
    EXPECT_EQ(sample, c.sample);
    std::vector<unsigned char> bytes(c.bytes.size());
    ASSERT_EQ(convertToFormat(&c.sample, bytes.data(), 1, c.code), 1);
    EXPECT_EQ(bytes, c.bytes);
  }
}

TEST(ConversionBytes, Packed24BitFramesHaveNoPadding) {
  const float samples[] = {0.5f, -0.5f, 0.25f};
  unsigned char bytes[10] = {};
  bytes[9] = 0x5A;  // guard: nothing may be written past 3 x 3 bytes
  // Code 4 is S24_BE: 0.5 becomes 40 00 00 and the next sample starts at byte 3. Padding to 4
  // bytes would shift the later samples and reach the guard.
  ASSERT_EQ(convertToFormat(samples, bytes, 3, 4), 3);
  const unsigned char expected[] = {0x40, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x20, 0x00, 0x00, 0x5A};
  EXPECT_EQ(std::vector<unsigned char>(bytes, bytes + 10),
            std::vector<unsigned char>(expected, expected + 10));
}

TEST(ConversionBytes, UnknownFormatsAreRefused) {
  float samples[2] = {};
  unsigned char bytes[8] = {};
  // Both neighbours of the valid range 1 to 8, plus a negative and a large code.
  for (int code : {0, 9, -1, 100}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(bytesPerFormatSample(code), 0);
    EXPECT_EQ(formatName(code), nullptr);
    EXPECT_EQ(convertFromFormat(bytes, samples, 2, code), -1);
    EXPECT_EQ(convertToFormat(samples, bytes, 2, code), -1);
  }
}

struct NameCase {
  const char* name;
  int code;
};

TEST(FormatNames, AliasesAndCaseAreAccepted) {
  // Without a suffix a name means little-endian, and case is ignored. The whole string must match:
  // a stray space or extra letter gives 0, which is no valid code.
  const NameCase cases[] = {
      {"S16_LE", 1}, {"s16_le", 1}, {"S16", 1},      {"s16", 1},      {"S16_BE", 2},
      {"S24_LE", 3}, {"S24", 3},    {"s24_be", 4},   {"S32_LE", 5},   {"S32", 5},
      {"S32_BE", 6}, {"F32_LE", 7}, {"F32", 7},      {"Float", 7},    {"FLOAT_LE", 7},
      {"f32_be", 8}, {"FLOAT_BE", 8},
      {"", 0},       {"S8", 0},     {"S16_LEX", 0},  {"S16 ", 0},     {" S16", 0},
      {"FLOAT_BE_AND_MORE_TEXT", 0},  {"U16_LE", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(formatFromName(c.name), c.code);
  }
  EXPECT_EQ(formatFromName(nullptr), 0);
}

}  // namespace
}  // namespace vornix::stub
