#pragma once

#include <cstdint>

namespace vornix {

// The RTP runner's stream settings as main hands them to
// RtpRunner::configure, which returns 0 when they are usable and 1 when not.
// Addresses are IPv4 in HOST byte order, 0 = 0.0.0.0.
struct RtpRunnerConfig {
  std::uint32_t sourceAddress = 0;       // -i; 0 = any; multicast is joined
  std::uint32_t inputBindAddress = 0;    // -B; configure puts sourceAddress here when 0
  std::uint32_t outputBindAddress = 0;   // -G; configure puts sourceAddress here when 0
  std::uint16_t listenPort = 5000;       // -p; RTCP on the next port
  std::uint32_t destinationAddress = 0;  // -I; 0 = reply to the sender
  std::uint16_t destinationPort = 5004;  // -P; RTCP on the next port
  std::int32_t sampleFormat = 2;         // SampleFormat code, both ways (S16_BE)
  std::uint8_t receivedPayloadType = 96; // accepted on input
  std::uint8_t sentPayloadType = 96;     // 0 = the received type
  std::int32_t sampleRate = 48000;       // main always passes 48000
  std::uint16_t sendFrames = 0;          // -f; 0 = as received; may be lowered
  std::uint8_t channels = 2;             // configure accepts 2 only
  bool mono = false;                     // always false; handed to the chunk queue
};

}  // namespace vornix
