// Sources to compile for the RTP runner (stream_processor library target):
//   stream_processor/rtp_runner.cpp
//   stream_processor/rtp_packet_handler.cpp
// and link vornix_rtp and vornix_core.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/audio_host.h"
#include "core/instance_factory.h"
#include "rtp_session.h"
#include "stream_processor/rtp_runner_config.h"
#include "stream_processor/rtp_runner_log_suppressor.h"
#include "stream_processor/rtp_stream_follower.h"

namespace vornix {

class RtpRunner;

// The receiving session: hands every accepted RTP packet to its runner and
// logs the comings and goings of sources. It never changes a destination.
class RtpInputSession : public rtp::RTPSession {
 public:
  RtpInputSession() = default;
  ~RtpInputSession() override = default;

  RtpRunner* owner = nullptr;

  // At the end of a run: the counts its suppressed lines still hold.
  void flushLogCounts();

 protected:
  void OnRTPPacket(rtp::RTPPacket* packet, const rtp::RTPTime& receiveTime,
                   const rtp::RTPAddress* sender) override;
  void OnNewSource(rtp::RTPSourceData* source) override;
  void OnRemoveSource(rtp::RTPSourceData* source) override;
  void OnBYEPacket(rtp::RTPSourceData* source) override;
  void OnSourceTableFull(std::uint32_t ssrc, const rtp::RTPAddress* sender) override;
  void OnOversizedDatagram(std::size_t bytes, std::size_t largest, const rtp::RTPAddress* sender) override;

 private:
  LogSuppressor newSourceLog;
  LogSuppressor leftSourceLog;  // BYE and LOST lines
  LogSuppressor tableFullLog;
  LogSuppressor oversizedLog;
};

// The stream processor's RTP mode: receives RTP audio on the listen port,
// processes it and sends it on (to the configured destination, or back to
// whoever sends). Everything runs in the thread that calls run: waiting,
// polling, the packet handler, processing and sending.
class RtpRunner : public AudioHost {
 public:
  // Creates a first instance through the factory (no wanted size). An empty
  // result is kept: the packet handler creates the instance later.
  explicit RtpRunner(InstanceFactory factory);
  ~RtpRunner() override;

  // Stores and checks the stream settings (addresses in host byte order);
  // the stored settings may differ (payload type 10, a lowered send count,
  // bind addresses taken from the source). 0 when usable, 1 when not (wrong
  // channel count).
  int configure(const RtpRunnerConfig& settings);

  // Sets the sessions up and runs the receive loop until *stop is set or a
  // session call fails. kRunEnded when stopped, kRunCouldNotStart when a
  // session could not be set up (a unicast listen port in use among them),
  // kRunFailed when waiting or polling failed part way.
  int run(const volatile StopFlag* stop) override;

  // One received packet: checks, instance matching, processing, sending.
  // Called from the input session's poll; public so tests can feed packets
  // with a chosen receive time.
  void handlePacket(rtp::RTPPacket* packet, const rtp::RTPTime& receiveTime, const rtp::RTPAddress* sender);

  const RtpRunnerConfig& settings() const { return config; }
  double loadThresholdSeconds() const { return loadThreshold; }
  bool isReplyingToSender() const { return replyToSender; }
  std::uint32_t replyDestination() const { return currentDestination; }
  const std::shared_ptr<ProcessInstance>& instanceHolder() const { return processInstance; }
  // The stream being played; empty before the first packet.
  const RtpStreamFollower& streamFollower() const { return follower; }
  // Packets of other streams refused while one was followed.
  std::uint64_t refusedPacketCount() const { return refusedPackets; }
  // Packets of this runner's own output that came back to its input.
  std::uint64_t ownOutputPacketCount() const { return ownOutputPackets; }

  // A source of the input session said BYE (called by the input session).
  void onSourceBye(const rtp::RTPSourceData& source);

  // Session settings shared by the receiver and the senders, for samples of
  // `sampleBytes` (2 at the least).
  static rtp::RTPSessionParams sessionParams(std::uint8_t channels, int sampleBytes = 2);
  // A sender's sockets: ports chosen by the system, TTL 1, no port reuse.
  static rtp::RTPUDPv4TransmissionParams senderTransmissionParams(std::uint32_t bindAddress);

 private:
  // Packet handler steps (rtp_packet_handler.cpp).
  bool isOwnOutput(const rtp::RTPPacket& packet);
  bool acceptPayloadType(std::uint8_t payloadType);
  // Whether the packet belongs to the followed stream; false when refused.
  // `newStream` tells that it is the first of a stream taken up now.
  bool followStream(const rtp::RTPPacket& packet, const rtp::RTPAddress* sender, std::uint64_t frames,
                    bool& newStream);
  void followSender(const rtp::RTPAddress* sender);
  void checkStream(const rtp::RTPPacket& packet, const rtp::RTPTime& receiveTime, bool newStream);
  bool matchInstance(std::uint16_t sendCount);
  bool createInstance(std::uint16_t sendCount);
  // The held-back counts of the handler's suppressed lines, at the end of a run.
  void flushLogCounts();
  void processDirect(const std::uint8_t* payload, std::uint64_t frames, unsigned chunkFrames,
                     std::uint16_t sendCount, unsigned bytesPerFrame);
  void processQueued(const std::uint8_t* payload, std::uint64_t frames, std::uint16_t sendCount,
                     unsigned bytesPerFrame);
  // Whether the chunk queue holds frames of earlier packets, on either side
  // of the library.
  bool queueHoldsFrames() const;
  // A zero-filled send buffer of `bytes`, reused between packets.
  std::uint8_t* sendBufferFor(std::size_t bytes);
  void sendProcessed(const std::uint8_t* data, std::size_t bytes, std::uint16_t sendCount);

  RtpRunnerConfig config;
  std::uint8_t fallbackPayloadType = 0;
  bool replyToSender = false;
  std::uint32_t currentDestination = 0;
  RtpInputSession inputSession;   // destroyed after the output session
  rtp::RTPSession outputSession;

  // Packet handler state.
  std::uint32_t streamSsrc = 0;
  std::uint32_t lastTimestamp = 0;
  std::uint32_t timestampStep = 0;
  std::uint16_t expectedSequence = 0;
  int timestampClock = 0;  // 0 unknown, 1 frame clock, 2 other clock
  LogSuppressor sequenceLog;
  LogSuppressor ssrcLog;
  LogSuppressor timestampLog;
  LogSuppressor timestampClockLog;
  LogSuppressor loadLog;
  LogSuppressor queueLog;
  // Lines that could otherwise come with every packet of a flood.
  LogSuppressor payloadTypeLog;
  LogSuppressor payloadSizeLog;
  LogSuppressor sendLog;
  LogSuppressor replyLog;
  LogSuppressor createLog;
  LogSuppressor senderCreateLog;
  LogSuppressor streamChangeLog;
  LogSuppressor refusedLog{1};  // one line, then the count every 10 s
  double loadThreshold = 0.05;
  bool recreatePending = true;
  std::uint16_t lastFrameCount = 0;
  std::uint16_t createdFrameCount = 0;
  std::uint64_t sameCountRun = 0;
  // A failed creation is tried again on a packet at most once a second.
  rtp::RTPTime nextCreateAttempt;
  // Likewise the answering sender in reply-to-sender mode.
  rtp::RTPTime nextSenderAttempt;

  RtpStreamFollower follower;
  std::uint64_t refusedPackets = 0;
  std::uint64_t ownOutputPackets = 0;

  std::vector<std::uint8_t> sendBuffer;
};

// "a.b.c.d" of an address in host byte order.
std::string formatIpv4(std::uint32_t address);
// The IPv4 address (host byte order) and port of an address; zeros for none
// or another kind.
std::pair<std::uint32_t, std::uint16_t> ipv4Endpoint(const rtp::RTPAddress* address);

}  // namespace vornix
