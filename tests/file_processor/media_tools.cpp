#include "media_tools.h"

#include <cstring>

#include "child_process.h"

namespace file_test {

namespace {

ChildResult tool(const std::string& program, const std::string& arguments) {
  return runChild({"/bin/sh", "-c", program + " " + arguments}, ChildOptions{{}, "/dev/null", "", 60});
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

}  // namespace

bool runFfmpeg(const std::string& arguments) {
  const ChildResult result = tool("ffmpeg -nostdin -hide_banner -loglevel error -y", arguments);
  return result.exited && result.status == 0;
}

std::vector<std::int16_t> decodeStereoS16(const std::string& path) {
  const ChildResult result =
      tool("ffmpeg -nostdin -hide_banner -loglevel error -i", "'" + path + "' -map 0:a:0 -ac 2 -f s16le -");
  std::vector<std::int16_t> samples(result.out.size() / sizeof(std::int16_t));
  std::memcpy(samples.data(), result.out.data(), samples.size() * sizeof(std::int16_t));
  return samples;
}

std::string probe(const std::string& path, const std::string& entry, const std::string& stream) {
  std::string arguments = "-v error ";
  if (!stream.empty()) arguments += "-select_streams " + stream + " ";
  arguments += "-show_entries " + entry + " -of default=nw=1:nk=1 '" + path + "'";
  return trimmed(tool("ffprobe", arguments).out);
}

int streamCount(const std::string& path) {
  return std::stoi("0" + probe(path, "format=nb_streams", ""));
}

}  // namespace file_test
