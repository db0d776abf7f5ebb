// The stream processor's start-up settings: environment, command line, help,
// the Livewire conventions and the settings lines of RTP mode.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/host_startup.h"
#include "core/instance_config.h"
#include "core/sample_format.h"
#include "stream_processor/stream_instance_config.h"

namespace vornix {

enum class StreamMode { Rtp, Raw, Test };

inline constexpr std::uint16_t kDefaultListenPort = 5000;
inline constexpr std::uint16_t kDefaultDestinationPort = 5004;
inline constexpr std::uint16_t kLivewirePort = 5004;
inline constexpr std::uint8_t kDefaultPayloadType = 96;
inline constexpr std::uint8_t kLivewirePayloadType = 96;
inline constexpr int kStreamSampleRate = 48000;

// Everything main holds while it starts. Addresses are IPv4 in network byte
// order, 0 = 0.0.0.0.
struct StreamSettings {
  HostSettings host;                     // STATE_DIR/-D, ports, verbosity, ENV lines
  std::uint32_t sourceAddress = 0;       // RTP_SRC_IP, -i
  bool sourceIsLivewire = false;
  std::uint32_t inputBindAddress = 0;    // RTP_BIND_IP, -B
  std::uint32_t outputBindAddress = 0;   // RTP_OUT_BIND_IP, -G
  std::uint16_t listenPort = kDefaultListenPort;            // RTP_SRC_PORT, -p
  std::uint32_t destinationAddress = 0;  // RTP_DEST_IP, -I; 0 = none
  bool destinationIsLivewire = false;
  std::uint16_t destinationPort = kDefaultDestinationPort;  // RTP_DEST_PORT, -P
  std::uint8_t payloadType = kDefaultPayloadType;           // RTP_PAYLOAD, -t (received)
  std::uint8_t sentPayloadType = kDefaultPayloadType;       // derived after the Livewire step
  int sampleFormat = S16_BE;             // RTP_BYTES_PER_WORD, RTP_SAMPLE_FORMAT, -b, -F
  std::uint16_t sendFrames = 0;          // RTP_FRAMES, -f; 0 = as received
  std::uint8_t channels = 2;             // RTP_CHANNELS, -c
  StreamMode mode = StreamMode::Rtp;     // -r, -T
  std::int32_t duration = -1;            // -d; -1 = not given
  std::int32_t testNumber = -1;          // -T
  std::string stateFileName;             // -N
  std::string onAirFileName;             // -O
  bool storageReadOnly = false;          // -R
  bool stateReadOnly = false;            // -S
  KeyValueList parameters;               // -a, command-line order
  KeyValueList metadata;                 // -m, command-line order
};

// The RTP variables (RTP_SRC_IP ... RTP_CHANNELS) in their order, each
// queueing its "ENV ..." line. Returns 1 when a value is refused (the reason
// already logged where there is one), else nothing.
std::optional<int> readStreamEnvironment(StreamSettings& settings);

// The options in command-line order. Returns the exit status when the program
// must end now: 0 after -h or -V, 1 after a refused value, an unknown option
// or a missing argument.
std::optional<int> parseStreamOptions(int argc, char** argv, StreamSettings& settings);

// The -h text for the settings as they stand, on standard output.
void printStreamHelp(const char* programName, const StreamSettings& settings);

// RTP mode: Livewire sources listen on 5004 for payload type 96; Livewire
// destinations get port 5004, payload type 96 and S24_BE. Logs each change.
void applyLivewireRules(StreamSettings& settings);

// 96 towards a Livewire destination in RTP mode, else the received type.
void deriveSentPayloadType(StreamSettings& settings);

// RTP mode: the VERB lines that show the stream settings in force.
void logRtpSettings(const StreamSettings& settings);

// What the factory needs of the settings (after the JSON port rule).
StreamInstanceConfig makeStreamInstanceConfig(const StreamSettings& settings);

}  // namespace vornix
