/*
 * Decides packet by packet which one stream is played; onBye only marks the followed stream, and
 * admit acts on that mark when a later packet arrives.
 */
#include "stream_processor/rtp_stream_follower.h"

#include <algorithm>

namespace vornix {

RtpStreamFollower::Verdict RtpStreamFollower::admit(const Stream& stream, double arrivalSeconds,
                                                    std::uint64_t frames, double sampleRate) {
  Verdict verdict = Verdict::Followed;
  if (!followed_ || !(*followed_ == stream)) {
    const double silence = arrivalSeconds - lastArrival_;
    // Refusing returns before any state changes, so foreign packets cannot prolong the followed
    // stream's hold.
    if (followed_ && !byeReceived_ && !(silence > silenceLimit_)) return Verdict::Refused;
    previousSaidBye_ = followed_.has_value() && byeReceived_;
    previousSilence_ = followed_ ? silence : 0.0;
    followed_ = stream;
    byeReceived_ = false;
    verdict = Verdict::Adopted;
  } else if (byeReceived_ && arrivalSeconds > byeSeconds_ && arrivalSeconds - lastArrival_ > silenceLimit_) {
    // Packets trailing closely behind the BYE do not get here and leave it in force.
    byeReceived_ = false;
  }
  // Arrival times only move forward for the followed stream, so a packet
  // that overtook another cannot shorten the silence that counts.
  lastArrival_ = std::max(lastArrival_, arrivalSeconds);
  const double packetSeconds = sampleRate > 0.0 ? static_cast<double>(frames) / sampleRate : 0.0;
  // 960 frames at 48000 Hz last 20 ms and give 80 ms; 128 frames give under 11 ms, so the 20 ms
  // minimum holds.
  silenceLimit_ = std::max(kMinimumSilenceSeconds, kSilencePacketDurations * packetSeconds);
  return verdict;
}

void RtpStreamFollower::onBye(std::uint32_t ssrc, std::uint32_t address, double byeSeconds) {
  // The port is not compared, since RTCP normally comes from another port than the audio.
  if (!followed_ || followed_->ssrc != ssrc || followed_->address != address) return;
  byeReceived_ = true;
  byeSeconds_ = byeSeconds;
}

}  // namespace vornix
