/*
 * Walks the text once with a fixed amount of state: whether it is inside a string, and one comma
 * count per open level. Bracket kinds are not matched, so an empty result says nothing about
 * whether the JSON is valid.
 */
#include "common/json_shape.h"

#include <array>

namespace vornix::stub {

std::string refusedJsonShape(std::string_view text) {
  std::array<std::size_t, kMaxJsonNestingDepth + 1> commas{};  // per open object or array
  std::size_t depth = 0;
  bool inString = false;
  bool escaped = false;
  for (const char c : text) {
    if (inString) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      if (++depth > kMaxJsonNestingDepth) return "nested too deeply";
      // A later sibling at this depth reuses the slot. 256 members have 255 commas and pass; the
      // 256th comma is refused.
      commas[depth] = 0;
    } else if ((c == '}' || c == ']') && depth > 0) {
      --depth;
    } else if (c == ',' && depth > 0 && ++commas[depth] >= kMaxJsonMembers) {
      return "too many members";
    }
  }
  return {};
}

}  // namespace vornix::stub
