// The web relay's settings and the readings of its option arguments; the
// environment readings it shares with the other hosts come from the core.
#pragma once

#include <string>
#include <string_view>

#include "core/log_level.h"

namespace vornix::relay {

inline constexpr int kDefaultHttpPort = 8080;
inline constexpr int kDefaultHttpsPort = 8443;
inline constexpr int kDefaultInstancePort = 5010;
// The processing instance usually runs on the same machine as the relay.
inline constexpr std::string_view kDefaultInstanceHost = "localhost";
// The relay never reaches DEBUG, neither through PROC_VERB nor through -v.
inline constexpr int kMaxVerbosity = LogLevel::VERB5;

// Held by main while it starts. A port of 0 asks the library for no such
// server; every value is handed to the library unchanged.
struct RelaySettings {
  int httpPort = kDefaultHttpPort;
  int httpsPort = kDefaultHttpsPort;
  int instancePort = kDefaultInstancePort;
  std::string instanceHost{kDefaultInstanceHost};
  int verbosity = LogLevel::INFO;
  std::string procVerbText;  // PROC_VERB as found (empty when unset), shown by -h
};

// A port option argument: an unsigned decimal number (leading blanks skipped,
// reading stops at the first other character, no number gives 0, a number
// beyond the unsigned 32-bit range gives that range's largest value), stored
// into an int as is.
int portArgument(const char* text);

// The first blank-delimited word of text (empty when there is none).
std::string firstWord(const char* text);

}  // namespace vornix::relay
