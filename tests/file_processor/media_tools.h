// The ffmpeg and ffprobe command-line tools as the tests' reference: they
// make the inputs and read back what the file processor wrote.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace file_test {

// Runs ffmpeg with `arguments` (after "-hide_banner -loglevel error -y");
// true when it succeeded.
bool runFfmpeg(const std::string& arguments);
// The same with `folder` as the working directory (for relative names).
bool runFfmpegIn(const std::string& folder, const std::string& arguments);

// The file's audio decoded to interleaved 16-bit stereo at its own rate.
std::vector<std::int16_t> decodeStereoS16(const std::string& path);

// One ffprobe value: `entry` as in -show_entries (e.g. "stream=codec_name")
// for the selected stream (e.g. "a:0"; empty for format entries).
std::string probe(const std::string& path, const std::string& entry, const std::string& stream = "a:0");

// The shift of `produced` against `expected` (interleaved stereo, first
// channel compared) within +-maxLag frames that leaves the least difference:
// 0 when the two are aligned, positive when `produced` is late.
int bestLag(const std::vector<std::int16_t>& produced, const std::vector<std::int16_t>& expected, int maxLag);

// Energy of the difference at lag 0 over the energy of `expected`, on the
// frames both hold.
double relativeError(const std::vector<std::int16_t>& produced, const std::vector<std::int16_t>& expected);

// Largest sample difference at lag 0, on the frames both hold.
int largestDifference(const std::vector<std::int16_t>& produced, const std::vector<std::int16_t>& expected);

// The first channel of interleaved stereo, `count` frames from `first` on.
std::vector<double> leftChannel(const std::vector<std::int16_t>& stereo, long first, long count);

// The frequency with the most energy between 100 and 2000 Hz, in `step` Hz
// steps (Goertzel): a part resampled as if it had another rate is off by tens
// of Hz.
int dominantFrequency(const std::vector<double>& samples, int rate, int step = 1);

// Number of streams in the container.
int streamCount(const std::string& path);

}  // namespace file_test
