// Many JSON request lines on one TCP connection to a port of 127.0.0.1, their
// answers read as they come: an instance that logs each change then writes a
// burst of log lines.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace vornix::testsupport {

// Sends the requests (one line each, pipelined) and reads one answer line per
// request, everything bounded by `limit`. Returns how many answers came.
int sendJsonLines(std::uint16_t port, const std::vector<std::string>& requests, std::chrono::milliseconds limit);

// `count` requests that switch settings.r128.on back and forth: each one is a
// change (one log line of the instance) that leaves the audio as it is.
std::vector<std::string> r128Toggles(int count);

}  // namespace vornix::testsupport
