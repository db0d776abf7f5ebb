/*
 * Makes test audio with FFmpeg, prepares child process options, and checks the audio, call
 * records, logs and web answers that the pipe tests collect. Audio travels as raw byte strings:
 * ffmpegSine hands back FFmpeg's stdout, and expectDelayedCopy turns both sides into floats
 * through samplesOf before comparing them. callNames reduces a call record to names, which
 * onlyCalls and hasCall then filter. Nothing is kept between calls, and failed checks are reported
 * through GoogleTest to the running test.
 */
#include "pipe_test_support.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <cstring>
#include <fstream>

namespace pipe_test {

std::string ffmpegSine(double seconds, int frequencyHz) {
  ChildOptions options;
  options.arguments = {"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-f", "lavfi", "-i",
                       "sine=frequency=" + std::to_string(frequencyHz) + ":sample_rate=48000:duration=" +
                           std::to_string(seconds),
                       "-ac", "2", "-f", "f32le", "-"};
  const ChildResult result = runChild(options, "", std::chrono::seconds(20));
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  return result.out;
}

ChildOptions buildFolderProgram(const char* program, const std::filesystem::path& directory) {
  ChildOptions result;
  result.arguments = {program};
  result.environment = {{"QVSTORE_PATH", std::nullopt},
                        {"ADMIN_USER", std::nullopt},
                        {"ADMIN_SECRET", std::nullopt},
                        {"LD_LIBRARY_PATH", std::nullopt}};
  result.workingDirectory = directory;
  return result;
}

std::vector<float> samplesOf(const std::string& bytes) {
  // The division drops a partial float at the end, so 10 bytes give 2 samples. Copying the bytes
  // avoids reading floats through a char pointer.
  std::vector<float> samples(bytes.size() / sizeof(float));
  std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
  return samples;
}

std::vector<std::string> callNames(const std::filesystem::path& callLog) {
  std::ifstream file(callLog);
  std::vector<std::string> names;
  // A line without a space is kept whole, because find then returns npos. A file that cannot be
  // opened gives an empty list.
  for (std::string line; std::getline(file, line);) names.push_back(line.substr(0, line.find(' ')));
  return names;
}

std::vector<std::string> onlyCalls(const std::vector<std::string>& calls, const std::vector<std::string>& wanted) {
  std::vector<std::string> kept;
  for (const auto& call : calls) {
    for (const auto& name : wanted) {
      if (call == name) {
        kept.push_back(call);
        // Without the break, a name listed twice in `wanted` would keep the same call twice.
        break;
      }
    }
  }
  return kept;
}

bool hasCall(const std::vector<std::string>& calls, const std::string& name) {
  return !onlyCalls(calls, {name}).empty();
}

std::filesystem::path copyInto(const std::filesystem::path& file, const std::filesystem::path& directory) {
  std::filesystem::create_directories(directory);
  const auto target = directory / file.filename();
  std::filesystem::copy_file(file, target, std::filesystem::copy_options::overwrite_existing);
  return target;
}

void expectDelayedCopy(const std::string& input, const std::string& output, unsigned delayFrames) {
  // Only whole blocks are expected back: 1300 input bytes allow 1024 output bytes. The assertion
  // also keeps the index into `in` within bounds below.
  ASSERT_EQ(output.size(), input.size() / kBlockBytes * kBlockBytes);
  const auto in = samplesOf(input);
  const auto out = samplesOf(output);
  // A frame is two samples, so with 240 frames out[480] is compared with in[0].
  const std::size_t delaySamples = std::size_t{delayFrames} * 2;
  std::size_t mismatches = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const float expected = i < delaySamples ? 0.0f : in[i - delaySamples];
    // Comparing bytes tells -0.0 from 0.0, which == would not. Every mismatch is counted, but only
    // the first five are printed.
    if (std::memcmp(&out[i], &expected, sizeof(float)) != 0 && mismatches++ < 5) {
      ADD_FAILURE() << "sample " << i << ": " << out[i] << " instead of " << expected;
    }
  }
  EXPECT_EQ(mismatches, 0u);
}

void expectInOrder(const std::string& log, const std::vector<std::string>& texts) {
  std::size_t at = 0;
  for (const auto& text : texts) {
    const auto found = log.find(text, at);
    if (found == std::string::npos) {
      ADD_FAILURE() << "\"" << text << "\" not found after offset " << at << " in\n" << log;
      return;
    }
    // Searching on from behind the match makes a text listed twice need two occurrences.
    at = found + text.size();
  }
}

std::string postJson(int port, const std::string& body) {
  httplib::Client web("127.0.0.1", port);
  web.set_connection_timeout(2);
  web.set_read_timeout(5);
  const auto answer = web.Post("/json", body, "application/json");
  return answer ? answer->body : std::string("<no answer>");
}

}  // namespace pipe_test
