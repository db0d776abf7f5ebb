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

// The file's audio decoded to interleaved 16-bit stereo at its own rate.
std::vector<std::int16_t> decodeStereoS16(const std::string& path);

// One ffprobe value: `entry` as in -show_entries (e.g. "stream=codec_name")
// for the selected stream (e.g. "a:0"; empty for format entries).
std::string probe(const std::string& path, const std::string& entry, const std::string& stream = "a:0");

// Number of streams in the container.
int streamCount(const std::string& path);

}  // namespace file_test
