#include "control/preset_store.h"

#include <algorithm>

namespace vornix::stub {
namespace {

// C0 controls (NUL included) and DEL; C1 controls as UTF-8 encodes them
// (U+0080 to U+009F: C2 80 to C2 9F), which some terminals obey too.
bool hasControlCharacter(const std::string& name) {
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto byte = static_cast<unsigned char>(name[i]);
    if (byte < 0x20 || byte == 0x7F) return true;
    if (byte == 0xC2 && i + 1 < name.size()) {
      const auto next = static_cast<unsigned char>(name[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

}  // namespace

bool PresetStore::isAcceptablePresetName(const std::string& name) {
  return !name.empty() && name.size() <= kMaxPresetNameBytes && !hasControlCharacter(name);
}

bool isPlainPresetName(const std::string& name) {
  return PresetStore::isAcceptablePresetName(name) && name != "." && name != ".." &&
         name.find('/') == std::string::npos;
}

}  // namespace vornix::stub
