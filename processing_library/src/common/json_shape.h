// Limits on the shape of a JSON request, checked on its text before any
// parser sees it: a hostile request never becomes a deep tree (whose
// recursive walks and printing cost time and stack per level) or a wide
// object (whose ordered keys cost a search per member).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vornix::stub {

// Deepest nesting of objects and arrays a request may have; the deepest
// meaningful one ({"set":{"settings":{"r128":{"on":true}}}}) has 4.
inline constexpr std::size_t kMaxJsonNestingDepth = 32;
// Most members one object or array of a request may have; the config tree
// has 7 at its widest.
inline constexpr std::size_t kMaxJsonMembers = 256;

// Why the text's shape is refused ("nested too deeply", "too many members"),
// or empty. One pass, outside strings.
std::string refusedJsonShape(std::string_view text);

}  // namespace vornix::stub
