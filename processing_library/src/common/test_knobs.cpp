/*
 * Reads settings from environment variables under one common prefix; the number and on/off readers
 * go through knob(), so an empty variable counts as unset for them too.
 */
#include "test_knobs.h"

#include <cerrno>
#include <cstdlib>
#include <string>

namespace vornix::stub {

std::optional<std::string> knob(const char* name) {
  const std::string variable = std::string("VORNIX_STUB_") + name;
  const char* value = std::getenv(variable.c_str());
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

std::optional<long> knobNumber(const char* name) {
  const auto text = knob(name);
  if (!text) return std::nullopt;
  // strtol sets errno on overflow but never clears it, so an older error would reject a good
  // number.
  errno = 0;
  char* end = nullptr;
  const long value = std::strtol(text->c_str(), &end, 10);
  if (errno != 0 || end == text->c_str() || *end != '\0') return std::nullopt;
  return value;
}

bool knobEnabled(const char* name) {
  const auto text = knob(name);
  return text && *text != "0";
}

}  // namespace vornix::stub
