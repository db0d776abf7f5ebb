#include <string>
#include <string_view>

#include "core/audio_host.h"
#include "core/logger.h"

namespace vornix {

namespace {

constexpr const char* kPresetRequest = R"({"get":{"presetinfo":{"name":null}}})";
constexpr std::string_view kPresetPrefix = R"({"get":{"presetinfo":{"name":")";
constexpr const char* kLoudnessRequest = R"({"get":{"settings":{"r128":{"on":null}}}})";
constexpr std::string_view kLoudnessPrefix = R"({"get":{"settings":{"r128":{"on":)";
// The closing quote and braces (or braces) that follow the value.
constexpr std::size_t kClosingLength = 4;

// One request through the in-process JSON control; "" when there is no answer.
std::string exchange(const JsonClientPtr& client, const char* request) {
  int aux = 0;
  char* answer = vornix_ProcessJson(client.get(), request, &aux);
  if (answer == nullptr) return {};
  std::string text(answer);
  vornix_FreeJsonAnswer(answer);
  return text;
}

// What follows `prefix` less the closing characters, or nothing when the
// answer does not begin with it.
bool valueAfterPrefix(std::string_view answer, std::string_view prefix, std::string_view& value) {
  if (!answer.starts_with(prefix)) return false;
  value = answer.substr(prefix.size());
  value.remove_suffix(value.size() >= kClosingLength ? kClosingLength : value.size());
  return true;
}

}  // namespace

std::string presetNameFromAnswer(std::string_view answer) {
  std::string_view name;
  if (!valueAfterPrefix(answer, kPresetPrefix, name)) return {};
  VLOG(LogLevel::VERB) << "Preset is " << name;
  return std::string(name);
}

bool loudnessModeFromAnswer(std::string_view answer) {
  std::string_view value;
  if (!valueAfterPrefix(answer, kLoudnessPrefix, value) || value != "true") return false;
  VLOG(LogLevel::VERB) << "R128 is on";
  return true;
}

std::string AudioHost::queryPresetName(const JsonClientPtr& client) {
  return presetNameFromAnswer(exchange(client, kPresetRequest));
}

bool AudioHost::queryLoudnessMode(const JsonClientPtr& client) {
  return loudnessModeFromAnswer(exchange(client, kLoudnessRequest));
}

}  // namespace vornix
