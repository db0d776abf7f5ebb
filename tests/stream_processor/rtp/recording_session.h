#pragma once

// An RTPSession that records what its callbacks were told, and a poll loop
// bounded in time.

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "rtp_session.h"

namespace vornix::rtp::testing {

struct ReceivedPacket {
  uint8_t payloadType = 0;
  bool marker = false;
  uint16_t sequenceNumber = 0;
  uint32_t extendedSequenceNumber = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
  std::vector<uint8_t> payload;
  RTPTime receiveTime;
  uint32_t senderIp = 0;
  uint16_t senderPort = 0;
};

struct SourceEvent {
  std::string kind;  // "new", "bye", "timeout", "bye-timeout", "remove", "full"
  uint32_t ssrc = 0;
  bool receivedBye = false;
  bool hasRtpAddress = false;
  uint32_t ip = 0;    // RTP data address, else RTCP address, else 0
  uint16_t port = 0;
  bool hasRtcpAddress = false;
  bool hasSenderReport = false;
};

class RecordingSession : public RTPSession {
 public:
  std::vector<ReceivedPacket> packets;
  std::vector<SourceEvent> events;

  size_t countEvents(const std::string& kind) const;

 protected:
  void OnRTPPacket(RTPPacket* packet, const RTPTime& receiveTime, const RTPAddress* sender) override;
  void OnNewSource(RTPSourceData* source) override { record("new", source); }
  void OnRemoveSource(RTPSourceData* source) override { record("remove", source); }
  void OnBYEPacket(RTPSourceData* source) override { record("bye", source); }
  void OnTimeout(RTPSourceData* source) override { record("timeout", source); }
  void OnBYETimeout(RTPSourceData* source) override { record("bye-timeout", source); }
  void OnSourceTableFull(uint32_t ssrc, const RTPAddress*) override { events.push_back({"full", ssrc}); }

 private:
  void record(const char* kind, RTPSourceData* source);
};

// Waits and polls every session until the condition holds or the time-out
// passes; returns the condition.
bool pollUntil(std::initializer_list<RTPSession*> sessions, const std::function<bool()>& condition,
               std::chrono::milliseconds timeout);
// Polls every session for the whole span.
void pollFor(std::initializer_list<RTPSession*> sessions, std::chrono::milliseconds span);

// Session parameters with fast RTCP, so that reports, time-outs and BYE
// removals happen within a second.
RTPSessionParams fastSessionParams();
// Slower RTCP for real peers, whose pauses on a loaded machine must not
// look like a silent source.
RTPSessionParams peerSessionParams();
RTPUDPv4TransmissionParams loopbackTransmission(uint16_t portBase);
uint16_t rtpPortOf(RTPSession& session);
uint16_t rtcpPortOf(RTPSession& session);

inline constexpr uint32_t kLoopback = 0x7F000001;

}  // namespace vornix::rtp::testing
