/*
 * Runs ffmpeg and ffprobe as shell commands and measures how far decoded audio lies from a
 * reference. Every command passes through one helper, which captures what the tool prints; the
 * callers turn that into a success flag, a text value or samples. Decoded audio is interleaved
 * stereo, so frame n holds its first channel at index 2n, and the comparisons rely on that layout.
 * They are plain calculations on their arguments and share no state.
 */
#include "media_tools.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "child_process.h"

namespace file_test {

namespace {

// The shell splits the joined text into words, so one string can carry several arguments, but a
// name with spaces needs its own quotes.
ChildResult tool(const std::string& program, const std::string& arguments, const std::string& folder = "") {
  return runChild({"/bin/sh", "-c", program + " " + arguments}, ChildOptions{{}, "/dev/null", folder, 60});
}

// Strips line ends at the end only; those between several values stay.
std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

}  // namespace

bool runFfmpeg(const std::string& arguments) { return runFfmpegIn("", arguments); }

bool runFfmpegIn(const std::string& folder, const std::string& arguments) {
  const ChildResult result = tool("ffmpeg -nostdin -hide_banner -loglevel error -y", arguments, folder);
  return result.exited && result.status == 0;
}

std::vector<std::int16_t> decodeStereoS16(const std::string& path) {
  // "-" sends headerless samples to standard output, and "-ac 2" turns mono into two channels, so
  // the indexing by frame holds for any input.
  const ChildResult result =
      tool("ffmpeg -nostdin -hide_banner -loglevel error -i", "'" + path + "' -map 0:a:0 -ac 2 -f s16le -");
  // The division drops an incomplete last sample: 7 bytes give 3 samples.
  std::vector<std::int16_t> samples(result.out.size() / sizeof(std::int16_t));
  std::memcpy(samples.data(), result.out.data(), samples.size() * sizeof(std::int16_t));
  return samples;
}

std::string probe(const std::string& path, const std::string& entry, const std::string& stream) {
  std::string arguments = "-v error ";
  if (!stream.empty()) arguments += "-select_streams " + stream + " ";
  // nw=1 and nk=1 drop the section wrappers and the key, leaving the bare value.
  arguments += "-show_entries " + entry + " -of default=nw=1:nk=1 '" + path + "'";
  return trimmed(tool("ffprobe", arguments).out);
}

int bestLag(const std::vector<std::int16_t>& produced, const std::vector<std::int16_t>& expected, int maxLag) {
  const long producedFrames = static_cast<long>(produced.size() / 2);
  const long expectedFrames = static_cast<long>(expected.size() / 2);
  int best = 0;
  double leastDifference = std::numeric_limits<double>::max();
  for (int lag = -maxLag; lag <= maxLag; ++lag) {
    double difference = 0;
    long compared = 0;
    // A negative lag skips the expected frames that have no partner: at lag -3, expected frame 3
    // meets produced frame 0.
    for (long frame = std::max(0L, -static_cast<long>(lag)); frame < expectedFrames && frame + lag < producedFrames;
         ++frame) {
      const double d = double(produced[2 * (frame + lag)]) - expected[2 * frame];
      difference += d * d;
      ++compared;
    }
    // Without overlap there is no mean to take; if no lag overlaps, the result stays 0.
    if (compared == 0) continue;
    // The mean, not the sum, or lags with a shorter overlap would win by comparing less.
    difference /= static_cast<double>(compared);
    if (difference < leastDifference) {
      leastDifference = difference;
      best = lag;
    }
  }
  return best;
}

double relativeError(const std::vector<std::int16_t>& produced, const std::vector<std::int16_t>& expected) {
  const std::size_t compared = std::min(produced.size(), expected.size());
  double errorEnergy = 0;
  double signalEnergy = 0;
  for (std::size_t i = 0; i < compared; ++i) {
    const double difference = double(produced[i]) - expected[i];
    errorEnergy += difference * difference;
    signalEnergy += double(expected[i]) * expected[i];
  }
  // A silent reference would divide by zero, so the plain error energy is returned. Example: 110
  // against 100 in a single sample gives 100 / 10000 = 0.01.
  return signalEnergy > 0 ? errorEnergy / signalEnergy : errorEnergy;
}

int largestDifference(const std::vector<std::int16_t>& produced, const std::vector<std::int16_t>& expected) {
  const std::size_t compared = std::min(produced.size(), expected.size());
  int largest = 0;
  // The subtraction is done in int, so even 32767 - (-32768) = 65535 fits.
  for (std::size_t i = 0; i < compared; ++i) largest = std::max(largest, std::abs(produced[i] - expected[i]));
  return largest;
}

std::vector<double> leftChannel(const std::vector<std::int16_t>& stereo, long first, long count) {
  std::vector<double> samples;
  for (long frame = first; frame < first + count && 2 * frame < static_cast<long>(stereo.size()); ++frame) {
    samples.push_back(stereo[2 * frame]);
  }
  return samples;
}

int dominantFrequency(const std::vector<double>& samples, int rate, int step) {
  int best = 0;
  // Below any real power, so the first candidate is taken even for silence: empty input gives 100.
  double bestPower = -1;
  for (int frequency = 100; frequency <= 2000; frequency += step) {
    const double coefficient = 2 * std::cos(2 * std::numbers::pi * frequency / rate);
    double previous = 0;
    double beforePrevious = 0;
    for (double sample : samples) {
      const double current = sample + coefficient * previous - beforePrevious;
      beforePrevious = previous;
      previous = current;
    }
    // Squared magnitude from the last two states alone; it needs no scaling because each candidate
    // sees the same samples.
    const double power = previous * previous + beforePrevious * beforePrevious - coefficient * previous * beforePrevious;
    if (power > bestPower) {
      bestPower = power;
      best = frequency;
    }
  }
  return best;
}

int streamCount(const std::string& path) {
  // The leading 0 turns an empty answer into 0 instead of an exception; "2" becomes "02", still 2
  // in base 10.
  return std::stoi("0" + probe(path, "format=nb_streams", ""));
}

}  // namespace file_test
