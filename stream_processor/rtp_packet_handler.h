#pragma once

// Pieces of the RTP packet handler (RtpRunner::handlePacket) that live
// outside the runner object.

#include <bitset>

namespace vornix {

// Process-wide: the payload types whose "Payload <n> not supported" line has
// been written. One such line per type is enough; a flood of foreign packets
// stays quiet.
extern std::bitset<128> unsupportedPayloadsLogged;

inline constexpr double kDefaultLoadThresholdSeconds = 0.05;

// The handling delay above which a packet is reported as late:
// ALERT_HANDLE_PACKET_DELAY_MS when it holds 1..1000 (milliseconds), else
// 50 ms. Logs the threshold (INFO when the variable is set, VERB5 when not).
double readLoadThreshold();

}  // namespace vornix
