#include "control/preset_store.h"

namespace vornix::stub {

bool isPlainPresetName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

}  // namespace vornix::stub
