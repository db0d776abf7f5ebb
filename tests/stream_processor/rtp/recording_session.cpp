/*
 * Turns session callbacks into plain records that a test can inspect after polling. Packets and
 * source events are appended in callback order, with addresses reduced to an IPv4 number and port.
 * Callbacks are driven from the poll loop, so a test creates a session from one of the parameter
 * sets here, polls until its condition holds, then reads the vectors or counts events by kind.
 */
#include "recording_session.h"

#include <algorithm>

namespace vornix::rtp::testing {

size_t RecordingSession::countEvents(const std::string& kind) const {
  return static_cast<size_t>(
      std::count_if(events.begin(), events.end(), [&](const SourceEvent& e) { return e.kind == kind; }));
}

void RecordingSession::OnRTPPacket(RTPPacket* packet, const RTPTime& receiveTime, const RTPAddress* sender) {
  ReceivedPacket received;
  received.payloadType = packet->GetPayloadType();
  received.marker = packet->HasMarker();
  received.sequenceNumber = packet->GetSequenceNumber();
  received.extendedSequenceNumber = packet->GetExtendedSequenceNumber();
  received.timestamp = packet->GetTimestamp();
  received.ssrc = packet->GetSSRC();
  // The payload bytes are copied, so the record stays valid whatever happens to the packet's
  // buffer afterwards.
  received.payload.assign(packet->GetPayloadData(), packet->GetPayloadData() + packet->GetPayloadLength());
  received.receiveTime = receiveTime;
  // A null or non-IPv4 sender leaves the address and port at 0.
  if (sender && sender->GetAddressType() == RTPAddress::IPv4Address) {
    const auto* ipv4 = static_cast<const RTPIPv4Address*>(sender);
    received.senderIp = ipv4->GetIP();
    received.senderPort = ipv4->GetPort();
  }
  packets.push_back(std::move(received));
}

void RecordingSession::record(const char* kind, RTPSourceData* source) {
  SourceEvent event;
  event.kind = kind;
  event.ssrc = source->GetSSRC();
  event.receivedBye = source->ReceivedBYE();
  event.hasRtcpAddress = source->GetRTCPDataAddress() != nullptr;
  event.hasSenderReport = source->SR_HasInfo();
  const RTPAddress* address = source->GetRTPDataAddress();
  // Set before the fallback below, so it still tells whether ip and port came from the RTP or the
  // RTCP address.
  event.hasRtpAddress = address != nullptr;
  if (!address) address = source->GetRTCPDataAddress();
  if (address && address->GetAddressType() == RTPAddress::IPv4Address) {
    event.ip = static_cast<const RTPIPv4Address*>(address)->GetIP();
    event.port = static_cast<const RTPIPv4Address*>(address)->GetPort();
  }
  events.push_back(event);
}

bool pollUntil(std::initializer_list<RTPSession*> sessions, const std::function<bool()>& condition,
               std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The condition is tested before the deadline, so a zero time-out still checks it once and an
  // already true condition polls nothing.
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    for (RTPSession* session : sessions) {
      if (!session->IsActive()) continue;
      // Sessions wait in turn, up to 5 ms each, so a pass over two of them can end about 10 ms
      // past the deadline.
      session->WaitForIncomingData(RTPTime(0.005));
      session->Poll();
    }
  }
  return true;
}

void pollFor(std::initializer_list<RTPSession*> sessions, std::chrono::milliseconds span) {
  pollUntil(sessions, [] { return false; }, span);
}

RTPSessionParams fastSessionParams() {
  RTPSessionParams params;
  params.SetOwnTimestampUnit(1.0 / 48000.0);
  params.SetMaximumPacketSize(4096 * 2 * 2);
  params.SetProbationType(RTPSources::NoProbation);
  params.SetSessionBandwidth(1e6);
  params.SetMinimumRTCPTransmissionInterval(RTPTime(0.1));
  // With the interval at its 0.1 s minimum, a silent source expires after about 5 * 0.1 = 0.5 s,
  // and one that said BYE after 0.2 s.
  params.SetSourceTimeoutMultiplier(5.0);
  params.SetBYETimeoutMultiplier(2.0);
  return params;
}

RTPSessionParams peerSessionParams() {
  RTPSessionParams params = fastSessionParams();
  // The inherited multiplier of 5 now allows about 2.5 s of silence.
  params.SetMinimumRTCPTransmissionInterval(RTPTime(0.5));
  return params;
}

RTPUDPv4TransmissionParams loopbackTransmission(uint16_t portBase) {
  RTPUDPv4TransmissionParams params;
  params.SetPortbase(portBase);
  params.SetBindIP(kLoopback);
  return params;
}

uint16_t rtpPortOf(RTPSession& session) {
  RTPTransmissionInfo* info = session.GetTransmissionInfo();
  if (!info) return 0;
  const uint16_t port = static_cast<RTPUDPv4TransmissionInfo*>(info)->GetRTPPort();
  // The info goes back to the session that supplied it, so the port is read first.
  session.DeleteTransmissionInfo(info);
  return port;
}

uint16_t rtcpPortOf(RTPSession& session) {
  RTPTransmissionInfo* info = session.GetTransmissionInfo();
  if (!info) return 0;
  const uint16_t port = static_cast<RTPUDPv4TransmissionInfo*>(info)->GetRTCPPort();
  session.DeleteTransmissionInfo(info);
  return port;
}

}  // namespace vornix::rtp::testing
