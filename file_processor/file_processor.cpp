// Construction, naming and the duration estimate of the file processor.
#include "file_processor/file_processor.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

#include "core/logger.h"
#include "file_processor/ffmpeg_log_capture.h"
#include "file_processor/local_file_name.h"

namespace vornix {

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kMicrosecondsPerSecond = 1000000;

enum class Existence { Exists, Missing, Unknown };

// Whether the file system has an object at `path`; Unknown (with the reason)
// when it cannot tell, e.g. a directory on the way may not be searched.
Existence existence(const std::string& path, fs::file_status& status, std::string& reason) {
  std::error_code error;
  status = fs::status(path, error);
  // Tested before the error code, which a missing path may set as well; in the other order a plain
  // missing file could come back as Unknown.
  if (status.type() == fs::file_type::not_found) return Existence::Missing;
  if (error) {
    reason = error.message();
    return Existence::Unknown;
  }
  return Existence::Exists;
}

// Both exist and are one object (same device and inode).
bool sameFile(const std::string& first, const std::string& second) {
  struct stat firstStat {};
  struct stat secondStat {};
  // stat follows symbolic links, so a link and its target count as one file, and so do two hard
  // links. A path that does not exist yet gives false, which lets a new output name pass.
  if (::stat(first.c_str(), &firstStat) != 0 || ::stat(second.c_str(), &secondStat) != 0) return false;
  return firstStat.st_dev == secondStat.st_dev && firstStat.st_ino == secondStat.st_ino;
}

}  // namespace

std::string automaticOutputName(const std::string& input) {
  const fs::path path(input);
  std::string name = path.parent_path().string();
  // A bare "live.mp3" has no parent and gets no slash, and the root directory already ends in one.
  // Only the last extension is split off: "a/live.tar.gz" becomes "a/live.tar-TOLVEX.gz".
  if (!name.empty() && name.back() != '/') name += '/';
  name += path.stem().string();
  name += kAutomaticOutputSuffix;
  name += path.extension().string();
  return name;
}

FileProcessor::FileProcessor(InstanceFactory instanceFactory)
    : AudioHost(std::move(instanceFactory)), state(new FfmpegState) {
  // The callback is global to the process and is set before the factory runs, so FFmpeg messages
  // from creating the instance already reach the logger.
  av_log_set_callback(ffmpegLogCallback);
  processInstance = factory(0);
  if (!processInstance) VLOG(LogLevel::ERROR) << "Failed to create instance";
}

FileProcessor::~FileProcessor() = default;

// Names are stored as they are resolved, so after -1 the state may already hold those of a refused
// conversion.
int FileProcessor::configure(const std::string& input, const std::string& output) {
  // Standard input always goes to standard output: the output argument is ignored and no file is
  // checked.
  if (input == "-" || input == "/dev/stdin") {
    state->inputName = "/dev/stdin";
    state->outputName = "/dev/stdout";
    state->keepInputContainer = true;
    return 0;
  }

  fs::file_status inputStatus;
  std::string reason;
  switch (existence(input, inputStatus, reason)) {
    case Existence::Missing:
      VLOG(LogLevel::ERROR) << "Input file '" << input << "' does not exists";
      return -1;
    case Existence::Unknown:
      VLOG(LogLevel::ERROR) << "Input file '" << input << "' can not be checked: " << reason;
      return -1;
    case Existence::Exists:
      break;
  }
  state->inputName = input;

  std::string outputName;
  // Stays true when the name is derived from the input, and then the result is logged; a file name
  // given by the caller is used as it stands.
  bool chosen = true;
  if (output.empty()) {
    outputName = automaticOutputName(input);
    state->keepInputContainer = true;
  } else {
    fs::file_status outputStatus;
    const Existence outputExistence = existence(output, outputStatus, reason);
    if (outputExistence == Existence::Unknown) {
      VLOG(LogLevel::ERROR) << "Output '" << output << "' can not be checked: " << reason;
      return -1;
    }
    // A directory receives the input's own file name without the suffix: "music/live.mp3" into
    // "out" gives "out/live.mp3". Naming the input's own directory therefore leads back to the
    // input, which the sameFile test below refuses. A missing output is taken as a file name.
    if (outputExistence == Existence::Exists && fs::is_directory(outputStatus)) {
      outputName = (fs::path(output) / fs::path(input).filename()).string();
      state->keepInputContainer = true;
    } else {
      outputName = output;
      state->keepInputContainer = false;
      chosen = false;
    }
  }
  state->outputName = outputName;
  if (chosen) VLOG(LogLevel::INFO) << "Output file chosen: " << outputName;

  // The files that will really be opened, whatever a "file:" or another
  // colon in the names would suggest.
  const std::optional<std::string> outputPath = localPathOf(outputName);
  // An output without a local path has nothing to compare and is accepted here.
  if (outputPath && sameFile(input, *outputPath)) {
    VLOG(LogLevel::ERROR) << " in and out files are the same";
    return -1;
  }
  return 0;
}

int FileProcessor::estimateDuration() {
  // An input that is already open is reused, so repeated calls do not open it again.
  if (!state->inputFormat && openInput(*state) != 0) return 0;
  const std::int64_t duration = state->inputFormat->duration;
  // This marker is the lowest 64-bit value, so it must be caught before the subtraction below,
  // which would overflow.
  if (duration == AV_NOPTS_VALUE) {
    VLOG(LogLevel::VERB) << " Can not estimate duration ";
    return 0;
  }
  // Durations are in microseconds. 1000000 gives 999999 / 1000000 + 1 = 1, while 1000001 gives 2.
  const std::int64_t seconds = (duration - 1) / kMicrosecondsPerSecond + 1;
  VLOG(LogLevel::VERB) << " Estimated duration " << seconds << " seconds";
  return static_cast<int>(seconds);
}

void freePacket(AVPacket** packet) { av_packet_free(packet); }

}  // namespace vornix
