// The web relay's environment variables, command-line options and usage text.
#pragma once

#include <optional>
#include <ostream>
#include <string_view>

#include "web_relay/relay_settings.h"

namespace vornix::relay {

// HTTP_PORT, HTTPS_PORT, PROC_PORT, PROC_IP and PROC_VERB, in that order, over
// the defaults. A set variable counts even when empty. An unknown PROC_VERB
// logs a warning and leaves INFO, so the logger must exist already.
void readRelayEnvironment(RelaySettings& settings);

// Parses the options with getopt_long_only, so each long option may also be
// written with one dash (-ip, -port). Unknown options and missing arguments
// get the parser's own diagnostic on stderr and are otherwise ignored, as are
// non-option arguments. Returns the exit status when an option ends the
// program (-h, -V, after writing to `out`), nullopt when the relay runs.
std::optional<int> parseRelayCommandLine(int argc, char** argv, RelaySettings& settings,
                                         std::ostream& out);

void writeUsage(std::ostream& out, std::string_view programName, const RelaySettings& settings);

}  // namespace vornix::relay
