/*
 * Maps a level number to its printed name and terminal colour through one table, with a fallback
 * for numbers outside it.
 */
#include "core/log_level.h"

namespace vornix {

namespace {

struct LevelLook {
  const char* name;
  const char* colour;
};

// Row order is the level order: level n is row n - 1, so WARN (3) reads row 2.
constexpr LevelLook kLevelLooks[] = {
    {"FATAL", "\033[97m\033[41m"}, {"ERROR", "\033[91m"}, {"WARN", "\033[93m"},
    {"INFO", "\033[97m"},          {"VERB", "\033[96m"},  {"VERB2", "\033[95m"},
    {"VERB3", "\033[36m"},         {"VERB4", "\033[35m"}, {"VERB5", "\033[94m"},
    {"DEBUG", "\033[90m"},
};

// Guards the table index; its upper bound must match the number of rows.
bool isKnownLevel(int level) { return level >= 1 && level <= 10; }

}  // namespace

const char* logLevelName(int level) {
  return isKnownLevel(level) ? kLevelLooks[level - 1].name : "NONE";
}

const char* logLevelColour(int level) {
  return isKnownLevel(level) ? kLevelLooks[level - 1].colour : nullptr;
}

}  // namespace vornix
