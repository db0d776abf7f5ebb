// The command line of jack-processor.
#pragma once

#include <optional>
#include <string>

#include "core/host_startup.h"

namespace vornix {

inline constexpr const char* kDefaultJackClientName = "vornix";

// What main holds besides the common host settings.
struct JackSettings {
  HostSettings host;
  std::string clientName = kDefaultJackClientName;  // -C
  std::string sessionId;                            // -S; empty = no session
  std::string stateFileName;                        // -N; empty = none
};

// Reads the options into settings (getopt; arguments that are not options
// are ignored). Returns the exit status when the program must end now: 0
// after -h or -V (their text on standard output), 1 after an unknown option
// or a missing argument.
std::optional<int> parseJackOptions(int argc, char** argv, JackSettings& settings);

// The -h text for the settings as they stand, on standard output.
void printJackHelp(const char* programName, const JackSettings& settings);

}  // namespace vornix
