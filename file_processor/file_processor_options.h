// The file processor's command line: options, help text and the one input
// name.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/host_startup.h"
#include "core/instance_config.h"

namespace vornix {

struct FileSettings {
  HostSettings host;
  std::string outputName;      // -W; empty = automatic
  std::string stateFileName;   // -N
  KeyValueList parameters;     // -a, in order
  KeyValueList metadata;       // -m, in order
  std::vector<std::string> inputs;  // the non-option arguments
};

// Writes the help text on standard output with the values now in force.
void printFileProcessorHelp(const char* programName, const FileSettings& settings);

// Reads the options into `settings` (getopt; non-options may come anywhere,
// "--" ends the options). An exit status when the program must end now: 0
// after -h or -V, 1 after a command-line error (already written on standard
// error).
std::optional<int> parseFileProcessorOptions(int argc, char** argv, FileSettings& settings);

// The InstanceConfig of a parsed command line: mode 0, the input name, the
// state file name as STATE_FILENAME before the -a pairs, the -m pairs, the
// state path and the ports.
InstanceConfig makeInstanceConfig(const FileSettings& settings);

}  // namespace vornix
