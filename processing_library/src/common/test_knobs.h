// Test knobs of the stand-in library: environment variables read at the moment
// they matter (not cached), so both child processes and in-process tests can
// set them. See processing_library/README.md for the list.
#pragma once

#include <optional>
#include <string>

namespace vornix::stub {

// The value of the knob VORNIX_STUB_<name>, or nullopt when unset or empty.
std::optional<std::string> knob(const char* name);

// The knob as a whole decimal number; nullopt when unset or not a number.
std::optional<long> knobNumber(const char* name);

// True when the knob is set to anything but "0".
bool knobEnabled(const char* name);

}  // namespace vornix::stub
