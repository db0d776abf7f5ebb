#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/instance_config.h"

namespace vornix {

// How the stream processor's instances are made; main fills it from the
// environment and the command line, and the factory keeps its own copy.
struct StreamInstanceConfig {
  // Frames per sent packet (-f, RTP_FRAMES); when not 0 it is the wanted
  // chunk of every factory call, whatever the caller asks for.
  std::uint16_t sendFrames = 0;
  // Raw-mode duration in seconds (-d); -1 = not given: FILE_MODE is not set.
  std::int32_t duration = -1;
  std::string stateFileName;            // -N: STATE_FILENAME when not empty
  std::string onAirFileName;            // -O: STATE_ONAIR when not empty
  bool storageReadOnly = false;         // -R: STORAGE_RO=1
  bool stateReadOnly = false;           // -S: STATE_RO=1
  KeyValueList parameters;              // -a pairs, command-line order
  KeyValueList metadata;                // -m pairs, command-line order
  std::filesystem::path statePath;      // -D, else STATE_DIR
  std::uint16_t jsonPort = 0;           // TCP JSON port of the update loop, 0 = none
  std::int32_t httpPort = 0;            // 0 = none
  std::int32_t httpsPort = 0;           // 0 = none
};

}  // namespace vornix
