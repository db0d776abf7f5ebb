// The library's exported format and channel helpers, called through the shared
// library exactly as the hosts call them.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "vornix.h"

namespace {

// Checks the table in both directions, so a code and its name cannot drift apart. Hosts pass these
// codes as plain numbers, as the tests below do.
TEST(FormatExports, NamesCodesAndSizes) {
  const struct {
    int code;
    const char* name;
    int bytes;
  } formats[] = {{1, "S16_LE", 2}, {2, "S16_BE", 2}, {3, "S24_LE", 3}, {4, "S24_BE", 3},
                 {5, "S32_LE", 4}, {6, "S32_BE", 4}, {7, "F32_LE", 4}, {8, "F32_BE", 4}};
  for (const auto& f : formats) {
    SCOPED_TRACE(f.name);
    EXPECT_STREQ(vornix_GetFormatName(f.code), f.name);
    EXPECT_EQ(vornix_GetFormatFromName(f.name), f.code);
    EXPECT_EQ(vornix_GetBytesFromFormat(f.code), f.bytes);
  }
  // Lookup ignores case, and a name without a byte order means little-endian: "s24" gives 3, the
  // code of S24_LE, and "float" gives 7, that of F32_LE.
  EXPECT_EQ(vornix_GetFormatFromName("s24"), 3);
  EXPECT_EQ(vornix_GetFormatFromName("float"), 7);
  EXPECT_EQ(vornix_GetFormatFromName("FLOAT_BE"), 8);
  // 0 is the answer for an unknown name as well as for null. It is no valid code itself, so the
  // size lookup below gives 0 bytes for it.
  EXPECT_EQ(vornix_GetFormatFromName("L24"), 0);
  EXPECT_EQ(vornix_GetFormatFromName(nullptr), 0);
  // 0 and 9 lie directly outside the valid range of 1 to 8.
  for (int code : {0, 9, -3}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(vornix_GetFormatName(code), nullptr);
    EXPECT_EQ(vornix_GetBytesFromFormat(code), 0);
  }
}

TEST(FormatExports, ConvertBothWaysAndRefuseBadArguments) {
  // An AES67-style S24_BE payload of two frames.
  const unsigned char payload[] = {0x40, 0x00, 0x00, 0xC0, 0x00, 0x00,
                                   0x00, 0x00, 0x01, 0x7F, 0xFF, 0xFF};
  float samples[4] = {};
  // The count is in samples, not frames: two stereo frames are 4 samples, and the same number is
  // returned on success.
  ASSERT_EQ(vornix_AudioConvertFrom(payload, samples, 4, 4), 4);
  // 0x400000 is 4194304, and divided by 8388608 that is 0.5; 0xC00000 is the same value negated.
  // The last two samples are the smallest step and the largest positive value. Exact comparison
  // works because a float holds every 24-bit integer, and dividing by a power of two loses
  // nothing.
  EXPECT_EQ(samples[0], 0.5f);
  EXPECT_EQ(samples[1], -0.5f);
  EXPECT_EQ(samples[2], 1.0f / 8388608.0f);
  EXPECT_EQ(samples[3], 8388607.0f / 8388608.0f);

  unsigned char back[sizeof payload] = {};
  ASSERT_EQ(vornix_AudioConvertTo(samples, back, 4, 4), 4);
  // Getting the same bytes back shows that both directions use the same scale and that even a
  // single step survives.
  EXPECT_EQ(std::memcmp(back, payload, sizeof payload), 0);

  EXPECT_EQ(vornix_AudioConvertFrom(payload, samples, 4, 0), -1);
  EXPECT_EQ(vornix_AudioConvertFrom(payload, samples, 4, 9), -1);
  EXPECT_EQ(vornix_AudioConvertFrom(nullptr, samples, 4, 4), -1);
  EXPECT_EQ(vornix_AudioConvertFrom(payload, nullptr, 4, 4), -1);
  EXPECT_EQ(vornix_AudioConvertTo(samples, back, 4, 0), -1);
  EXPECT_EQ(vornix_AudioConvertTo(nullptr, back, 4, 4), -1);
  EXPECT_EQ(vornix_AudioConvertTo(samples, nullptr, 4, 4), -1);
  // A count no buffer can hold is refused before anything is touched.
  EXPECT_EQ(vornix_AudioConvertTo(samples, back, 0xFFFFFFFFu, 4), -1);
}

// Mono is the mean of both sides, as in (-1.0 + -0.25) / 2 = -0.625, and widening copies it to
// both. The last argument counts frames, so 3 stands for six stereo samples. The values are exact
// in binary, which allows comparison without a tolerance.
TEST(ChannelExports, StereoMonoHelpers) {
  const float stereo[] = {1.0f, 0.0f, 0.5f, -0.5f, -1.0f, -0.25f};
  float mono[3] = {};
  vornix_StereoToMono(stereo, mono, 3);
  EXPECT_EQ(mono[0], 0.5f);
  EXPECT_EQ(mono[1], 0.0f);
  EXPECT_EQ(mono[2], -0.625f);

  float wide[6] = {};
  vornix_MonoToStereo(mono, wide, 3);
  EXPECT_EQ(std::vector<float>(wide, wide + 6),
            (std::vector<float>{0.5f, 0.5f, 0.0f, 0.0f, -0.625f, -0.625f}));

  const float left[] = {1.0f, 0.5f}, right[] = {0.0f, -0.5f};
  float planarMono[2] = {};
  vornix_StereoToMono_Planar(left, right, planarMono, 2);
  EXPECT_EQ(planarMono[0], 0.5f);
  EXPECT_EQ(planarMono[1], 0.0f);
  float outLeft[2] = {}, outRight[2] = {};
  vornix_MonoToStereo_Planar(planarMono, outLeft, outRight, 2);
  EXPECT_EQ(outLeft[0], 0.5f);
  EXPECT_EQ(outRight[0], 0.5f);
  EXPECT_EQ(outRight[1], 0.0f);
}

TEST(ChannelExports, InPlaceWidenAndNarrow) {
  // Mono held in the first half of the stereo buffer itself.
  std::vector<float> buffer = {0.1f, 0.2f, 0.3f, 0.4f, 0.0f, 0.0f, 0.0f, 0.0f};
  // Writing plainly from front to back would put 0.1 over the 0.2 in the second slot before it was
  // read. The helper has to cope with source and target being the same buffer.
  vornix_MonoToStereo(buffer.data(), buffer.data(), 4);
  EXPECT_EQ(buffer, (std::vector<float>{0.1f, 0.1f, 0.2f, 0.2f, 0.3f, 0.3f, 0.4f, 0.4f}));
  // Narrowing frame i reads slots 2i and 2i + 1 and writes slot i, so writing never overtakes
  // reading. Doubling and halving a float is exact here, so even 0.1 comes back unchanged.
  vornix_StereoToMono(buffer.data(), buffer.data(), 4);
  EXPECT_EQ(std::vector<float>(buffer.begin(), buffer.begin() + 4),
            (std::vector<float>{0.1f, 0.2f, 0.3f, 0.4f}));
}

// The plain helpers return nothing, so the evidence is that the call survives and the array keeps
// its values. The formatted ones report -1 for a null pointer or for a code outside 1 to 8, such
// as 0 or 12.
TEST(ChannelExports, NullPointersDoNothing) {
  float samples[4] = {1.0f, 2.0f, 3.0f, 4.0f};
  vornix_StereoToMono(nullptr, samples, 2);
  vornix_StereoToMono(samples, nullptr, 2);
  vornix_MonoToStereo(nullptr, samples, 2);
  vornix_MonoToStereo(samples, nullptr, 2);
  vornix_StereoToMono_Planar(nullptr, samples, samples, 2);
  vornix_StereoToMono_Planar(samples, samples, nullptr, 2);
  vornix_MonoToStereo_Planar(samples, nullptr, samples, 2);
  vornix_MonoToStereo_Planar(nullptr, samples, samples, 2);
  EXPECT_EQ(samples[0], 1.0f);
  EXPECT_EQ(samples[3], 4.0f);
  unsigned char bytes[16] = {};
  EXPECT_EQ(vornix_AudioMonoFromLiveStereo(nullptr, samples, 2, 1), -1);
  EXPECT_EQ(vornix_AudioMonoFromLiveStereo(bytes, nullptr, 2, 1), -1);
  EXPECT_EQ(vornix_AudioMonoFromLiveStereo(bytes, samples, 2, 0), -1);
  EXPECT_EQ(vornix_AudioMonoToLiveStereo(nullptr, bytes, 2, 1), -1);
  EXPECT_EQ(vornix_AudioMonoToLiveStereo(samples, nullptr, 2, 1), -1);
  EXPECT_EQ(vornix_AudioMonoToLiveStereo(samples, bytes, 2, 12), -1);
}

// The parameter is the number of frames to convert.
class LiveStereoTest : public testing::TestWithParam<unsigned> {};

// Frame counts around the helpers' internal block size.
TEST_P(LiveStereoTest, FormattedStereoToMonoAndBack) {
  const unsigned frames = GetParam();
  // S16_LE: left i, right -i / 2 (in 16-bit steps), so mono = i / 4 steps.
  // One spare byte: a real buffer even for 0 frames.
  std::vector<unsigned char> stereo(4 * std::size_t{frames} + 1);
  for (unsigned i = 0; i < frames; ++i) {
    // With k = i % 1000, left is 4k and right is -2k, so their mean is k steps. Frame 1499 has k =
    // 499: 1996 and -998 average to 499. The remainder keeps left at 3996 or less, well inside 16
    // bits.
    const auto left = static_cast<std::int16_t>(4 * (i % 1000));
    const auto right = static_cast<std::int16_t>(-2 * static_cast<int>(i % 1000));
    std::memcpy(&stereo[4 * i], &left, 2);  // the host is little-endian
    std::memcpy(&stereo[4 * i + 2], &right, 2);
  }
  // The extra element is a guard: -7.0 lies outside the range that 16-bit samples convert to, so a
  // write past the end would show.
  std::vector<float> mono(frames + 1, -7.0f);
  // The return value is the frame count, so 0 frames must give 0 and not the error value -1.
  ASSERT_EQ(vornix_AudioMonoFromLiveStereo(stereo.data(), mono.data(), frames, 1),
            static_cast<int>(frames));
  for (unsigned i = 0; i < frames; ++i) {
    ASSERT_EQ(mono[i], static_cast<float>(i % 1000) / 32768.0f) << "frame " << i;
  }
  EXPECT_EQ(mono[frames], -7.0f) << "wrote past the end";

  // The spare last byte serves as the guard on the way back.
  std::vector<unsigned char> back(4 * std::size_t{frames} + 1, 0xEE);
  ASSERT_EQ(vornix_AudioMonoToLiveStereo(mono.data(), back.data(), frames, 1),
            static_cast<int>(frames));
  for (unsigned i = 0; i < frames; ++i) {
    std::int16_t left, right;
    std::memcpy(&left, &back[4 * i], 2);
    std::memcpy(&right, &back[4 * i + 2], 2);
    // Mono value k / 32768 must become exactly k again, on both sides.
    ASSERT_EQ(left, static_cast<std::int16_t>(i % 1000)) << "frame " << i;
    ASSERT_EQ(right, left) << "frame " << i;
  }
  EXPECT_EQ(back.back(), 0xEE) << "wrote past the end";
}

// 0 covers the empty call, and 255 to 257 fall just below, on and above 256. 1500 is five runs of
// 256 and a rest of 220, and it also passes the point where the test pattern repeats.
INSTANTIATE_TEST_SUITE_P(FrameCounts, LiveStereoTest, testing::Values(0u, 1u, 255u, 256u, 257u, 1500u));

}  // namespace
