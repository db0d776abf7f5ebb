// What the pipe processor tests share: program files, generated audio, the
// library's call record and a free check of the fixed web port.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "child_process.h"

namespace pipe_test {

inline constexpr std::size_t kBlockBytes = 512;
inline constexpr unsigned kDefaultDelayFrames = 240;

// Interleaved stereo float, 48 kHz, made by FFmpeg's sine source
// (amplitude 1/8, well under the limiter's ceiling).
std::string ffmpegSine(double seconds, int frequencyHz = 1000);

std::vector<float> samplesOf(const std::string& bytes);

// The program from the build folder (where the dynamic one finds the library
// beside itself), run in `directory` with no store, login or library path
// from the test's environment. Give pipe-processor a "state" folder there.
ChildOptions buildFolderProgram(const char* program, const std::filesystem::path& directory);

// The first word of each line of a call record.
std::vector<std::string> callNames(const std::filesystem::path& callLog);
// Keeps the entries that are one of `wanted`, in order.
std::vector<std::string> onlyCalls(const std::vector<std::string>& calls, const std::vector<std::string>& wanted);
bool hasCall(const std::vector<std::string>& calls, const std::string& name);

// Copies `file` into `directory` (made when missing) under its own name.
std::filesystem::path copyInto(const std::filesystem::path& file, const std::filesystem::path& directory);

// Expects `output` to be `input` delayed by `delayFrames` frames, to the bit,
// with silence in front.
void expectDelayedCopy(const std::string& input, const std::string& output, unsigned delayFrames);

// Posts one JSON request to the web interface on 127.0.0.1:`port`: the
// answer's body, or "<no answer>".
std::string postJson(int port, const std::string& body);

// Expects each text to appear in `log` after the one before it (other lines,
// e.g. from another thread, may come between).
void expectInOrder(const std::string& log, const std::vector<std::string>& texts);

}  // namespace pipe_test
