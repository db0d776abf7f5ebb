#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace vornix {

using KeyValueList = std::vector<std::pair<std::string, std::string>>;

// How the file processor's instances are made; filled by main from the
// environment and the command line.
struct InstanceConfig {
  std::int32_t mode = 0;                // library parameter FILE_MODE
  std::string inputName;                // metadata INPUT_FILENAME
  KeyValueList parameters;              // -a pairs, command-line order
  KeyValueList metadata;                // -m pairs, command-line order
  std::filesystem::path statePath;      // -D, else STATE_DIR
  std::uint16_t jsonPort = 0;           // TCP JSON port of the update loop, 0 = none
  std::int32_t httpPort = 0;            // 0 = none
  std::int32_t httpsPort = 0;           // 0 = none
};

}  // namespace vornix
