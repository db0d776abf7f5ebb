#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "rtp_address.h"
#include "rtcp_timer.h"
#include "rtp_errors.h"
#include "rtp_packet.h"
#include "rtp_session_params.h"
#include "rtp_source_data.h"
#include "rtp_source_table.h"
#include "rtp_time.h"
#include "rtp_udpv4_transmission_params.h"
#include "udp_v4_transmitter.h"

namespace vornix::rtp {

// One RTP session over UDP/IPv4 (RFC 3550): sends RTP with its own SSRC,
// sequence and timestamp, receives RTP and RTCP, keeps the table of remote
// sources, and sends its own RTCP reports at the RFC's interval.
//
// The session runs no thread. Everything happens in the thread that calls
// Poll: datagrams are read there, the virtual callbacks below are called from
// there, reports are sent and silent sources timed out from there. All calls
// must come from one thread at a time.
class RTPSession {
 public:
  RTPSession();
  virtual ~RTPSession();
  RTPSession(const RTPSession&) = delete;
  RTPSession& operator=(const RTPSession&) = delete;

  // Opens the sockets (RTP on the port base, RTCP on the next port). Returns
  // 0 or a negative error code; an odd port base or a port in use fail.
  int Create(const RTPSessionParams& sessionParams, const RTPTransmissionParams* transmissionParams = nullptr,
             RTPTransmitter::TransmissionProtocol protocol = RTPTransmitter::IPv4UDPProto);
  // Closes the sockets without a BYE.
  void Destroy();
  // Sends an RTCP BYE to every destination, then closes. The BYE goes out at
  // once, so the longest wait is never used up. A session that never sent
  // RTP or RTCP closes without a BYE (RFC 3550 section 6.3.7).
  void BYEDestroy(const RTPTime& longestWait, const void* reason, size_t reasonLength);
  bool IsActive() const { return created_; }

  uint32_t GetLocalSSRC() const { return ssrc_; }

  int AddDestination(const RTPAddress& address);
  int DeleteDestination(const RTPAddress& address);
  void ClearDestinations();
  int JoinMulticastGroup(const RTPAddress& group);
  int LeaveMulticastGroup(const RTPAddress& group);

  int SetDefaultPayloadType(uint8_t payloadType);
  int SetDefaultMark(bool mark);
  int SetDefaultTimestampIncrement(uint32_t increment);
  // The packet takes the current timestamp; the timestamp then advances by
  // the increment. Negative error code when the session is not created or
  // the packet would exceed the maximum packet size.
  int SendPacket(const void* data, size_t length);
  int SendPacket(const void* data, size_t length, uint8_t payloadType, bool mark, uint32_t timestampIncrement);
  int IncrementTimestamp(uint32_t increment);
  int IncrementTimestampDefault();

  // Waits until a socket has data or the time-out passed.
  int WaitForIncomingData(const RTPTime& timeout, bool* dataAvailable = nullptr);
  // Reads every pending datagram, calls the callbacks, times out silent
  // sources and sends the session's RTCP when its time has come.
  int Poll();

  // Reading the sources and their queued packets. Without a thread these
  // only mark the section.
  int BeginDataAccess();
  int EndDataAccess();
  bool GotoFirstSource();
  bool GotoNextSource();
  bool GotoFirstSourceWithData();
  bool GotoNextSourceWithData();
  RTPSourceData* GetCurrentSourceInfo();
  RTPSourceData* GetSourceInfo(uint32_t ssrc);
  size_t GetSourceCount() const { return sources_.size(); }
  // Next queued packet of the current source, or null. Hand it back with
  // DeletePacket.
  RTPPacket* GetNextPacket();
  void DeletePacket(RTPPacket* packet);

  // The session's sockets, for socket options; free with DeleteTransmissionInfo.
  RTPTransmissionInfo* GetTransmissionInfo();
  void DeleteTransmissionInfo(RTPTransmissionInfo* info);

  // Datagrams that were neither valid RTP nor valid RTCP, or too large.
  uint64_t GetDroppedDatagramCount() const { return droppedDatagrams_; }
  // Valid RTP packets not kept: queueing off, the queues full, a source on
  // probation (ProbationDiscard, or a held packet replaced), or a packet of a
  // source the table could not track.
  uint64_t GetDiscardedPacketCount() const { return discardedPackets_; }
  // RTP packets of sources the table could not track; they still reach
  // OnRTPPacket unless probation holds them back.
  uint64_t GetUntrackedPacketCount() const { return untrackedPackets_; }
  // Packets queued over all sources, and packets the session has allocated
  // (queued, lent to the user, or kept for reuse).
  size_t GetQueuedPacketCount() const { return queuedPackets_; }
  size_t GetAllocatedPacketCount() const { return packetStore_.size(); }

  // What one session holds at most, whatever arrives. When the table or
  // its share of sources on probation is full, a new source takes the place
  // of one no longer worth keeping (RtpSourceTable); when none qualifies it
  // is not tracked, but its packets are handed on all the same. One that
  // does not pass probation within kProbationLifetimeSeconds is dropped
  // without a callback.
  static constexpr size_t kMaxSources = 1024;
  static constexpr size_t kMaxSourcesOnProbation = 64;
  static constexpr double kProbationLifetimeSeconds = 1.0;
  static constexpr size_t kMaxQueuedPacketsPerSource = 4096;
  static constexpr size_t kMaxQueuedPackets = 4096;
  static constexpr size_t kMaxQueuedBytes = 1u << 20;
  static constexpr size_t kMaxFreePackets = 64;
  static constexpr double kTableFullReportSeconds = 10.0;

 protected:
  // Each valid RTP packet of a validated source, in arrival order, and with
  // ProbationDeliver also those of a source on probation. The packet stays
  // the session's: it is queued at its source afterwards, or dropped.
  virtual void OnRTPPacket(RTPPacket* packet, const RTPTime& receiveTime, const RTPAddress* sender);
  // A source was heard for the first time (by RTP or RTCP) and found room in
  // the table. One that never becomes valid is removed after
  // kProbationLifetimeSeconds without OnTimeout or OnRemoveSource (unless it
  // sent a BYE).
  virtual void OnNewSource(RTPSourceData* source);
  // A source leaves the table: silent past the time-out, or after its BYE.
  virtual void OnRemoveSource(RTPSourceData* source);
  // A source sent BYE; it is removed later (OnBYETimeout, OnRemoveSource).
  virtual void OnBYEPacket(RTPSourceData* source);
  virtual void OnTimeout(RTPSourceData* source);
  virtual void OnBYETimeout(RTPSourceData* source);
  // A new source sent RTP but found the table full with no place to give;
  // called at most once every kTableFullReportSeconds, for the first such
  // source. Its packets are handed on all the same.
  virtual void OnSourceTableFull(uint32_t ssrc, const RTPAddress* sender);
  // A datagram of `bytes` was larger than the `largest` the session takes
  // (its maximum packet size) and was dropped.
  virtual void OnOversizedDatagram(size_t bytes, size_t largest, const RTPAddress* sender);

 private:
  static constexpr size_t kMaxDatagramsPerPoll = 4096;


  int receiveFrom(int socket, bool isRtcpSocket);
  void handleRtp(std::span<const uint8_t> datagram, const RTPIPv4Address& sender, const RTPTime& receiveTime,
                 const RTPTime& arrivalTime);
  void handleRtcp(std::span<const uint8_t> datagram, const RTPIPv4Address& sender, const RTPTime& receiveTime);
  // Null when the table cannot take a new source.
  // byRtp: the newcomer sent RTP (only then is a full table reported).
  RTPSourceData* findOrCreateSource(uint32_t ssrc, const RTPTime& now, const RTPIPv4Address& sender, bool byRtp,
                                    bool& created);
  // Hands a packet of an untracked source on, as its probation allows.
  void deliverUntracked(RTPPacket* packet, const RTPIPv4Address& sender);
  // Hands a packet of a valid source to OnRTPPacket, then queues or drops it.
  void deliver(RTPSourceData& source, RTPPacket* packet, const RTPIPv4Address& sender);
  void removeSource(RtpSourceTable::iterator where, bool announce);
  void processTimeouts(const RTPTime& now);
  // RFC 3550 section 6.3.1; the deterministic form is used for time-outs.
  double rtcpInterval(const RTPTime& now, bool deterministic);
  RtcpIntervalInputs intervalInputs(const RTPTime& now) const;
  double memberCount() const;
  void onMembersLeft(const RTPTime& now);
  bool weSentRecently(const RTPTime& now) const;
  void sendReport(const RTPTime& now, bool bye, std::span<const uint8_t> byeReason);

  RTPPacket* takePacket(size_t bytes);
  void recyclePacket(RTPPacket* packet);
  void releasePacket(RTPPacket* packet);
  void enqueue(RTPSourceData& source, RTPPacket* packet);
  RTPPacket* dequeue(RTPSourceData& source);
  void recycleQueue(RTPSourceData& source);

  bool created_ = false;
  RTPSessionParams params_;
  std::optional<UdpV4Transmitter> transmitter_;
  std::unique_ptr<ReceiveBatch> receiveBatch_;
  std::vector<uint8_t> sendBuffer_;
  std::vector<uint8_t> rtcpBuffer_;
  std::vector<RtcpReportBlock> reportBlocks_;
  RtcpCompound rtcpCompound_;
  std::string cname_;

  uint32_t ssrc_ = 0;
  uint16_t sequenceNumber_ = 0;
  uint32_t timestamp_ = 0;
  uint8_t defaultPayloadType_ = 0;
  bool hasDefaultPayloadType_ = false;
  bool defaultMark_ = false;
  uint32_t defaultTimestampIncrement_ = 0;
  uint32_t packetsSent_ = 0;
  uint32_t octetsSent_ = 0;
  uint32_t lastSentTimestamp_ = 0;
  RTPTime lastSendTime_;
  bool hasSent_ = false;

  bool initialRtcp_ = true;
  bool hasSentRtcp_ = false;
  double averageRtcpBytes_ = 0.0;
  RtcpTimer rtcpTimer_;
  RTPTime nextTimeoutCheck_;
  RTPTime nextRtcpRead_;

  RtpSourceTable sources_{kMaxSources, kMaxSourcesOnProbation};
  RTPSourceData* lastRtpSource_ = nullptr;  // most packets come from one source
  RtpSourceTable::iterator currentSource_;
  RTPTime nextTableFullReport_;
  bool tableFullReported_ = false;
  bool dataAccess_ = false;

  std::vector<std::unique_ptr<RTPPacket>> packetStore_;  // owns every live packet
  RTPPacket* freePackets_ = nullptr;
  size_t freePacketCount_ = 0;
  size_t queuedPackets_ = 0;
  size_t queuedBytes_ = 0;

  uint64_t droppedDatagrams_ = 0;
  uint64_t discardedPackets_ = 0;
  uint64_t untrackedPackets_ = 0;
};

}  // namespace vornix::rtp
