#pragma once

#include <cstdint>
#include <optional>

namespace vornix {

// Which RTP stream the processor plays: one SSRC from one source address at a
// time. Packets of any other stream are refused while the followed one is
// alive; another stream is taken up only once the followed one has said BYE
// (from its own host) or has sent nothing for kSilencePacketDurations of its
// packet duration (at least kMinimumSilenceSeconds), so that a sender that
// restarts is followed within that time. Times are packet arrival times, so a stall of the
// receiving thread does not look like silence. Main thread only.
class RtpStreamFollower {
 public:
  static constexpr double kSilencePacketDurations = 4.0;
  static constexpr double kMinimumSilenceSeconds = 0.020;

  struct Stream {
    std::uint32_t ssrc = 0;
    std::uint32_t address = 0;  // IPv4, host byte order
    std::uint16_t port = 0;
    bool operator==(const Stream&) const = default;
  };

  enum class Verdict {
    Followed,  // a packet of the followed stream
    Adopted,   // the first packet of a stream taken up now
    Refused    // a packet of another stream while the followed one lives
  };

  // One packet of `stream` that arrived at `arrivalSeconds` with `frames`
  // frames of audio at `sampleRate`.
  Verdict admit(const Stream& stream, double arrivalSeconds, std::uint64_t frames, double sampleRate);
  // A BYE for `ssrc` that came from `address` at `byeSeconds`: when it names
  // the followed stream and comes from that stream's host, the next packet of
  // any stream is taken up. Another host's BYE in its name changes nothing,
  // or anyone who learnt the SSRC could take the output over. A followed
  // stream that falls silent after its BYE and then plays again has
  // restarted: the BYE of its earlier run no longer counts.
  void onBye(std::uint32_t ssrc, std::uint32_t address, double byeSeconds);

  const std::optional<Stream>& followed() const { return followed_; }
  // How long the followed stream must be silent before another is taken up.
  double silenceLimitSeconds() const { return silenceLimit_; }
  // Whether the last Adopted verdict replaced a stream that had said BYE.
  bool previousSaidBye() const { return previousSaidBye_; }
  // Silence of the replaced stream when the last Adopted verdict came.
  double previousSilenceSeconds() const { return previousSilence_; }

 private:
  std::optional<Stream> followed_;
  double lastArrival_ = 0.0;
  double silenceLimit_ = kMinimumSilenceSeconds;
  bool byeReceived_ = false;
  double byeSeconds_ = 0.0;
  bool previousSaidBye_ = false;
  double previousSilence_ = 0.0;
};

}  // namespace vornix
