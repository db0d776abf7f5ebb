/*
 * Turns raw option text into a port number or a host word without reporting errors: unusable input
 * comes back as 0 or an empty string.
 */
#include "web_relay/relay_settings.h"

#include <cctype>
#include <cstdint>
#include <limits>

namespace vornix::relay {

int portArgument(const char* text) {
  constexpr std::uint64_t kLargest = std::numeric_limits<std::uint32_t>::max();
  const auto* cursor = reinterpret_cast<const unsigned char*>(text);
  while (std::isspace(*cursor)) ++cursor;
  std::uint64_t value = 0;
  for (; std::isdigit(*cursor); ++cursor) {
    // Saturates instead of wrapping, however many digits follow.
    value = value * 10 + static_cast<std::uint64_t>(*cursor - '0');
    // Clamping after each digit keeps the next multiplication by ten well inside 64 bits.
    if (value > kLargest) value = kLargest;
  }
  // Values above the int range come out negative: 4294967295 becomes -1, while 70000 stays 70000.
  return static_cast<int>(static_cast<std::uint32_t>(value));
}

std::string firstWord(const char* text) {
  const auto* cursor = reinterpret_cast<const unsigned char*>(text);
  while (*cursor != '\0' && std::isspace(*cursor)) ++cursor;
  const auto* wordEnd = cursor;
  while (*wordEnd != '\0' && !std::isspace(*wordEnd)) ++wordEnd;
  return {reinterpret_cast<const char*>(cursor), static_cast<std::size_t>(wordEnd - cursor)};
}

}  // namespace vornix::relay
