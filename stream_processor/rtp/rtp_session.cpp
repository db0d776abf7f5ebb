/*
 * Runs an RTP session that its user drives by calling Poll between Create and Destroy. A poll
 * reads datagrams in batches, sends each to the RTP or RTCP handling, ages the sources and sends a
 * report when the timer allows it. Received packets go to a callback and then, if queueing is on,
 * to their source's queue, from which the user takes them and hands them back with DeletePacket.
 * packetStore_ owns the session's packets, while the queues and the free list only link them.
 * Callbacks may destroy the session, so created_ is tested again after them.
 */
#include "rtp_session.h"

#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>

#include "byte_order.h"
#include "rtcp_compound_builder.h"
#include "rtp_header_parser.h"

namespace vornix::rtp {
namespace {

// RFC 3550 section 6.2: IP and UDP headers count toward the RTCP size.
constexpr double kUdpIpv4OverheadBytes = 28.0;
// The smallest packet limit Create accepts. It also keeps the subtraction of the 12-byte header in
// SendPacket from wrapping around.
constexpr size_t kMinimumPacketBytes = 64;
// Time-outs are looked at no more than 20 times a second, because each check walks the whole
// source table.
constexpr double kTimeoutCheckSeconds = 0.05;
constexpr double kRtcpReadSeconds = 0.01;

// GRND_NONBLOCK makes getrandom fail instead of blocking while the kernel's random pool is not
// ready yet; std::random_device then supplies the word.
uint32_t randomWord() {
  uint32_t value = 0;
  if (getrandom(&value, sizeof value, GRND_NONBLOCK) == sizeof value) return value;
  static std::random_device fallback;
  return fallback();
}

// Dividing by 2^32 keeps the result below 1, as rtcpRandomisedInterval requires: the largest word
// gives 4294967295 / 4294967296.
double randomUnit() { return static_cast<double>(randomWord()) / 4294967296.0; }

std::string defaultCname() {
  const char* user = std::getenv("USER");
  if (!user || !*user) user = std::getenv("LOGNAME");
  if (!user || !*user) user = "user";
  // The array starts zeroed and gethostname is given one byte less, so the name ends in a zero
  // byte even if it was cut short.
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') std::strcpy(host, "localhost");
  return std::string(user) + "@" + host;
}

// The type is tested before the cast, so an address of another kind gives null and the callers can
// answer ERR_RTP_INVALIDADDRESSTYPE. The result points at the argument and lives no longer than
// it.
const RTPIPv4Address* asIpv4(const RTPAddress& address) {
  if (address.GetAddressType() != RTPAddress::IPv4Address) return nullptr;
  return static_cast<const RTPIPv4Address*>(&address);
}

}  // namespace

// The end position stands for "no current source", so the data access calls work before any Goto
// call was made.
RTPSession::RTPSession() : currentSource_(sources_.end()) {}

// Destroy sends no BYE and makes no callbacks; BYEDestroy has to be called first if the others are
// to be told.
RTPSession::~RTPSession() { Destroy(); }

// The parameters are checked before any socket is opened, and each error return leaves the session
// uncreated, so the call can be repeated with other parameters.
int RTPSession::Create(const RTPSessionParams& sessionParams, const RTPTransmissionParams* transmissionParams,
                       RTPTransmitter::TransmissionProtocol protocol) {
  if (created_) return ERR_RTP_SESSION_ALREADYCREATED;
  if (protocol != RTPTransmitter::IPv4UDPProto) return ERR_RTP_SESSION_UNSUPPORTEDTRANSMISSIONPROTOCOL;
  // Written as a negation so that NaN is refused too; a test for <= 0.0 would let it through.
  if (!(sessionParams.GetOwnTimestampUnit() > 0.0)) return ERR_RTP_SESSION_BADTIMESTAMPUNIT;
  if (sessionParams.GetMaximumPacketSize() < kMinimumPacketBytes) return ERR_RTP_SESSION_MAXPACKETSIZETOOSMALL;
  RTPUDPv4TransmissionParams udpParams;
  if (transmissionParams) {
    const auto* given = dynamic_cast<const RTPUDPv4TransmissionParams*>(transmissionParams);
    if (!given) return ERR_RTP_SESSION_UNSUPPORTEDTRANSMISSIONPROTOCOL;
    udpParams = *given;
  }

  transmitter_.emplace();
  // The transmitter is dropped again when it cannot open, so transmitter_ holds a value only while
  // there is something to close.
  if (int error = transmitter_->open(udpParams); error < 0) {
    transmitter_.reset();
    return error;
  }
  params_ = sessionParams;
  const size_t maxBytes = params_.GetMaximumPacketSize();
  receiveBatch_ = std::make_unique<ReceiveBatch>(maxBytes);
  // Both send buffers get their full size here; SendPacket and sendReport write into them and
  // never enlarge them.
  sendBuffer_.assign(maxBytes, 0);
  rtcpBuffer_.assign(maxBytes, 0);
  reportBlocks_.reserve(kMaxReportBlocksPerPacket);
  cname_ = params_.GetCNAME().empty() ? defaultCname() : params_.GetCNAME();

  ssrc_ = params_.GetUsePredefinedSSRC() ? params_.GetPredefinedSSRC() : randomWord();
  // Sequence number and timestamp start at random values, as RFC 3550 recommends, so the first
  // packet does not carry 0.
  sequenceNumber_ = static_cast<uint16_t>(randomWord());
  timestamp_ = randomWord();
  packetsSent_ = 0;
  octetsSent_ = 0;
  hasSent_ = false;
  hasSentRtcp_ = false;
  initialRtcp_ = true;
  // A first guess: our own report with no blocks, as RFC 3550 suggests.
  averageRtcpBytes_ = kUdpIpv4OverheadBytes + 8 + 12 + static_cast<double>(cname_.size());
  created_ = true;

  const RTPTime now = RTPTime::CurrentTime();
  // This must follow the setting of params_, initialRtcp_ and averageRtcpBytes_, which the
  // interval is computed from. With a 20-byte CNAME the first average is 28 + 8 + 12 + 20 = 68
  // bytes. No source is known yet, so the member count is 1.
  rtcpTimer_.start(now.GetDouble(), rtcpInterval(now, false), memberCount());
  nextTimeoutCheck_ = now;
  nextRtcpRead_ = now;
  return 0;
}

// A second call does nothing, which lets the destructor run after an explicit Destroy or
// BYEDestroy.
void RTPSession::Destroy() {
  if (!created_) return;
  // The queues are emptied before the sources go, because a source's queue is the only link to the
  // packets waiting in it.
  for (auto& [ssrc, source] : sources_) recycleQueue(*source);
  sources_.clear();
  // Packets lent to the user stay valid until the session goes.
  while (RTPPacket* packet = freePackets_) {
    // The link is read before releasePacket frees the packet that holds it.
    freePackets_ = packet->next_;
    releasePacket(packet);
  }
  freePacketCount_ = 0;
  lastRtpSource_ = nullptr;
  currentSource_ = sources_.end();
  dataAccess_ = false;
  transmitter_.reset();
  receiveBatch_.reset();
  created_ = false;
}

void RTPSession::BYEDestroy(const RTPTime&, const void* reason, size_t reasonLength) {
  if (!created_) return;
  // A participant that never sent RTP or RTCP leaves silently, as RFC 3550 requires: the others
  // have not heard of it from us.
  if (!hasSent_ && !hasSentRtcp_) {
    Destroy();
    return;
  }
  const auto* reasonBytes = static_cast<const uint8_t*>(reason);
  sendReport(RTPTime::CurrentTime(), true,
             reasonBytes ? std::span<const uint8_t>(reasonBytes, reasonLength) : std::span<const uint8_t>());
  Destroy();
}

// created_ is tested first here and in the calls below because transmitter_ is empty outside
// Create and Destroy. Errors from the transmitter are passed on unchanged.
int RTPSession::AddDestination(const RTPAddress& address) {
  if (!created_) return ERR_RTP_SESSION_NOTCREATED;
  const RTPIPv4Address* ipv4 = asIpv4(address);
  if (!ipv4) return ERR_RTP_INVALIDADDRESSTYPE;
  return transmitter_->addDestination(*ipv4);
}

int RTPSession::DeleteDestination(const RTPAddress& address) {
  if (!created_) return ERR_RTP_SESSION_NOTCREATED;
  const RTPIPv4Address* ipv4 = asIpv4(address);
  if (!ipv4) return ERR_RTP_INVALIDADDRESSTYPE;
  return transmitter_->deleteDestination(*ipv4);
}

void RTPSession::ClearDestinations() {
  if (created_) transmitter_->clearDestinations();
}

int RTPSession::JoinMulticastGroup(const RTPAddress& group) {
  if (!created_) return ERR_RTP_SESSION_NOTCREATED;
  const RTPIPv4Address* ipv4 = asIpv4(group);
  if (!ipv4) return ERR_RTP_INVALIDADDRESSTYPE;
  return transmitter_->joinGroup(*ipv4);
}

int RTPSession::LeaveMulticastGroup(const RTPAddress& group) {
  if (!created_) return ERR_RTP_SESSION_NOTCREATED;
  const RTPIPv4Address* ipv4 = asIpv4(group);
  if (!ipv4) return ERR_RTP_INVALIDADDRESSTYPE;
  return transmitter_->leaveGroup(*ipv4);
}

int RTPSession::SetDefaultPayloadType(uint8_t payloadType) {
  // The payload type has 7 bits; 128 would spill into the marker bit that shares its byte. The
  // defaults can be set before Create and are kept over Destroy.
  if (payloadType > 127) return ERR_RTP_INVALIDPARAMETER;
  defaultPayloadType_ = payloadType;
  hasDefaultPayloadType_ = true;
  return 0;
}

int RTPSession::SetDefaultMark(bool mark) {
  defaultMark_ = mark;
  return 0;
}

int RTPSession::SetDefaultTimestampIncrement(uint32_t increment) {
  defaultTimestampIncrement_ = increment;
  return 0;
}

int RTPSession::SendPacket(const void* data, size_t length) {
  // There is no built-in payload type: until SetDefaultPayloadType succeeds, this short form
  // refuses to send.
  if (!hasDefaultPayloadType_) return ERR_RTP_INVALIDPARAMETER;
  return SendPacket(data, length, defaultPayloadType_, defaultMark_, defaultTimestampIncrement_);
}

// Builds the packet in sendBuffer_ and advances the session's counters only after the transmitter
// took it. A failed call can therefore be repeated with the same sequence number and timestamp.
int RTPSession::SendPacket(const void* data, size_t length, uint8_t payloadType, bool mark,
                           uint32_t timestampIncrement) {
  if (!created_) return ERR_RTP_SESSION_NOTCREATED;
  if (payloadType > 127) return ERR_RTP_INVALIDPARAMETER;
  // With a maximum packet size of 1400 the payload may have up to 1388 bytes.
  if (length > sendBuffer_.size() - kRtpFixedHeaderBytes) return ERR_RTP_PACKET_TOOBIG;
  if (length > 0 && !data) return ERR_RTP_INVALIDPARAMETER;
  uint8_t* header = sendBuffer_.data();
  // This gives 0x80: version 2 with no padding, no extension and no CSRCs, so the payload starts
  // right after the 12 fixed bytes.
  header[0] = kRtpVersion << 6;
  header[1] = static_cast<uint8_t>((mark ? 0x80 : 0) | payloadType);
  writeBigEndian16(header + 2, sequenceNumber_);
  writeBigEndian32(header + 4, timestamp_);
  writeBigEndian32(header + 8, ssrc_);
  if (length > 0) std::memcpy(header + kRtpFixedHeaderBytes, data, length);
  if (int error = transmitter_->sendRtp({sendBuffer_.data(), kRtpFixedHeaderBytes + length}); error < 0)
    return error;
  // The 16-bit number wraps from 65535 to 0, which receivers expect.
  ++sequenceNumber_;
  ++packetsSent_;
  // Only payload bytes count here, not the RTP header, as the sender report's octet count demands.
  octetsSent_ += static_cast<uint32_t>(length);
  // The timestamp this packet carried is kept with its send time before the increment is added;
  // sendReport extrapolates the RTP clock from this pair.
  lastSentTimestamp_ = timestamp_;
  lastSendTime_ = RTPTime::CurrentTime();
  hasSent_ = true;
  timestamp_ += timestampIncrement;
  return 0;
}

int RTPSession::IncrementTimestamp(uint32_t increment) {
  if (!created_) return ERR_RTP_SESSION_NOTCREATED;
  // Moves the clock without sending, for instance over a pause in the media. The next packet sent
  // carries the new value.
  timestamp_ += increment;
  return 0;
}

int RTPSession::IncrementTimestampDefault() { return IncrementTimestamp(defaultTimestampIncrement_); }

int RTPSession::WaitForIncomingData(const RTPTime& timeout, bool* dataAvailable) {
  if (!created_) return ERR_RTP_SESSION_NOTCREATED;
  return transmitter_->wait(timeout, dataAvailable);
}

// Reads RTP, then RTCP if it is due, then drops silent members, and only then looks at the report
// timer, so that the report is scheduled for the members still present. An error from a socket
// does not stop the time-outs or the report; it is returned at the end.
int RTPSession::Poll() {
  if (!created_) return ERR_RTP_SESSION_NOTCREATED;
  int result = receiveFrom(transmitter_->rtpSocket(), false);
  // A callback may have destroyed the session.
  if (!created_) return result;
  RTPTime now = RTPTime::CurrentTime();
  // RTCP is rare: its socket is read when the last wait saw data on it, and
  // at least every few milliseconds, which saves a system call per poll.
  if (result >= 0 && !transmitter_->rtcpMultiplexed() &&
      (transmitter_->takeRtcpReadable() || now >= nextRtcpRead_)) {
    result = receiveFrom(transmitter_->rtcpSocket(), true);
    nextRtcpRead_ = now + RTPTime(kRtcpReadSeconds);
    if (!created_) return result;
  }
  if (now >= nextTimeoutCheck_) {
    processTimeouts(now);
    nextTimeoutCheck_ = now + RTPTime(kTimeoutCheckSeconds);
  }
  // Timer reconsideration (RFC 3550 appendix A.7): at expiry the interval
  // is drawn again for the current membership and the report waits when
  // the new interval, counted from the last report, has not run out yet.
  if (created_ && rtcpTimer_.due(now.GetDouble()) &&
      rtcpTimer_.reconsider(now.GetDouble(), rtcpInterval(now, false), memberCount()))
    sendReport(now, false, {});
  return result < 0 ? result : 0;
}

// Zero means that the socket was drained or the limit reached, and a negative value is the
// transmitter's error. The limit is tested between batches, so one call can pass it by less than a
// batch.
int RTPSession::receiveFrom(int socket, bool isRtcpSocket) {
  size_t datagramsRead = 0;
  // Bounded, so that a flood cannot keep Poll from its RTCP and time-outs.
  while (created_ && datagramsRead < kMaxDatagramsPerPoll) {
    ReceiveBatch& batch = *receiveBatch_;
    const int received = transmitter_->receive(socket, batch);
    if (received <= 0) return received;
    // A callback may have destroyed the session, and the batch with it.
    for (size_t i = 0; created_ && i < batch.size(); ++i) {
      // A copy, so that the address handed to a callback remains usable even if the callback
      // destroys the batch.
      const RTPIPv4Address sender = batch.sender(i);
      if (batch.truncated(i)) {
        ++droppedDatagrams_;
        OnOversizedDatagram(batch.fullLength(i), batch.capacity(), &sender);
        continue;
      }
      const std::span<const uint8_t> datagram = batch.datagram(i);
      // What arrives on the RTCP socket is taken as RTCP without a look at its type. On a shared
      // port the second byte decides.
      if (isRtcpSocket || (transmitter_->rtcpMultiplexed() && looksLikeRtcp(datagram))) {
        handleRtcp(datagram, sender, batch.receiveTime());
      } else {
        handleRtp(datagram, sender, batch.receiveTime(), batch.arrivalTime(i));
      }
    }
    datagramsRead += static_cast<size_t>(received);
    // A batch that is not full means nothing more was waiting, so another system call is saved.
    if (static_cast<size_t>(received) < ReceiveBatch::kMaxDatagrams) break;
  }
  return 0;
}

// Null means either that the source stays untracked or that a callback destroyed the session, so
// callers must test created_ before anything else. `created` tells them to announce the source
// once it has taken in its first packet or report.
RTPSourceData* RTPSession::findOrCreateSource(uint32_t ssrc, const RTPTime& now, const RTPIPv4Address& sender,
                                              bool byRtp, bool& created) {
  created = false;
  if (RTPSourceData* found = sources_.find(ssrc)) return found;
  // The table stays bounded whatever arrives: a new source takes the place
  // of one no longer worth keeping, or goes untracked.
  if (!sources_.hasRoom()) {
    auto victim = sources_.evictionCandidate(now);
    if (victim == sources_.end()) {
      // Only a sender left out is worth a word; RTCP of the untracked is skipped.
      if (byRtp && (!tableFullReported_ || now >= nextTableFullReport_)) {
        // The flag lets the first report out at once, whatever the time; later ones are at least
        // kTableFullReportSeconds apart.
        tableFullReported_ = true;
        nextTableFullReport_ = now + RTPTime(kTableFullReportSeconds);
        OnSourceTableFull(ssrc, &sender);
      }
      return nullptr;
    }
    // One that never became valid goes as quietly as at its time-out.
    removeSource(victim, victim->second->IsValidated());
    if (!created_) return nullptr;
  }
  created = true;
  return sources_.create(ssrc, now);
}

// With ProbationStore the callback is not made, because a source without a table entry can never
// be validated. The packet counts as both untracked and discarded.
void RTPSession::deliverUntracked(RTPPacket* packet, const RTPIPv4Address& sender) {
  ++untrackedPackets_;
  const RTPSources::ProbationType probation = params_.GetProbationType();
  if (probation == RTPSources::NoProbation || probation == RTPSources::ProbationDeliver)
    OnRTPPacket(packet, packet->GetReceiveTime(), &sender);
  // Nowhere to queue it: it is not kept.
  ++discardedPackets_;
  recyclePacket(packet);
}

void RTPSession::handleRtp(std::span<const uint8_t> datagram, const RTPIPv4Address& sender,
                           const RTPTime& receiveTime, const RTPTime& arrivalTime) {
  const std::optional<RtpHeaderView> header = parseRtpHeader(datagram);
  if (!header) {
    ++droppedDatagrams_;
    return;
  }
  // Our own packets, looped back by a multicast group.
  if (header->ssrc == ssrc_ && !params_.AcceptOwnPackets()) return;

  // Packets often come in runs from one source, so the last one found is tried before the table.
  // removeSource and Destroy clear this pointer, or it would dangle.
  RTPSourceData* source = lastRtpSource_;
  bool isNew = false;
  if (!source || source->GetSSRC() != header->ssrc) {
    source = findOrCreateSource(header->ssrc, receiveTime, sender, true, isNew);
    // The datagram still points into the receive batch, which is gone if a callback destroyed the
    // session, so this test comes before the copy.
    if (!created_) return;
    if (!source) {
      // Its audio does not depend on a place in the table.
      RTPPacket* packet = takePacket(datagram.size());
      packet->assign(datagram, *header, receiveTime, arrivalTime);
      packet->extendedSequenceNumber_ = header->sequenceNumber;
      deliverUntracked(packet, sender);
      return;
    }
    lastRtpSource_ = source;
  }
  // Read before onRtpPacket, which may validate the source; the difference between the two values
  // shows the moment it becomes valid.
  const bool wasValidated = source->IsValidated();
  RTPPacket* packet = takePacket(datagram.size());
  packet->assign(datagram, *header, receiveTime, arrivalTime);
  const bool useProbation = params_.GetProbationType() != RTPSources::NoProbation;
  const bool validated =
      sources_.onRtpPacket(*source, *packet, sender, useProbation, params_.GetOwnTimestampUnit());
  packet->extendedSequenceNumber_ = source->INF_GetExtendedHighestSequenceNumber();
  if (isNew) {
    // The source has already taken in this packet, so the callback sees it with its first data.
    OnNewSource(source);
    if (!created_) {
      // At this point the packet is in no queue and not on the free list, so Destroy could not
      // have collected it.
      recyclePacket(packet);
      return;
    }
  }
  if (!validated) {
    // Only the latest packet can open the run that validates the source
    // (RFC 3550 appendix A.1), so a source on probation holds one at most.
    if (params_.GetProbationType() == RTPSources::ProbationStore) {
      while (RTPPacket* older = dequeue(*source)) {
        ++discardedPackets_;
        recyclePacket(older);
      }
      enqueue(*source, packet);
    } else if (params_.GetProbationType() == RTPSources::ProbationDeliver) {
      OnRTPPacket(packet, receiveTime, &sender);
      ++discardedPackets_;
      recyclePacket(packet);
    } else {
      ++discardedPackets_;
      recyclePacket(packet);
    }
    return;
  }
  if (!wasValidated) {
    // The packet held during probation comes first.
    if (RTPPacket* held = dequeue(*source)) {
      deliver(*source, held, sender);
      if (!created_) {
        recyclePacket(packet);
        return;
      }
    }
  }
  deliver(*source, packet, sender);
}

// The callback sees the packet first; queueing comes after it. In every case the packet ends up
// either in the source's queue or recycled, so the callback must neither keep nor delete it.
void RTPSession::deliver(RTPSourceData& source, RTPPacket* packet, const RTPIPv4Address& sender) {
  OnRTPPacket(packet, packet->GetReceiveTime(), &sender);
  // A callback may have destroyed the session and its sources.
  if (!created_ || !params_.QueueReceivedPackets()) {
    ++discardedPackets_;
    recyclePacket(packet);
    return;
  }
  // Kept for GetNextPacket within the session's bounds; the source's oldest
  // go first when the user does not drain.
  const size_t bytes = packet->bytes_.size();
  // Only this source's own packets make room. One source that is not drained cannot push out what
  // others have queued.
  while (source.GetQueuedPacketCount() > 0 &&
         (source.GetQueuedPacketCount() >= kMaxQueuedPacketsPerSource || queuedPackets_ >= kMaxQueuedPackets ||
          queuedBytes_ + bytes > kMaxQueuedBytes)) {
    ++discardedPackets_;
    recyclePacket(dequeue(source));
  }
  // Still full although this source's queue is empty: the other sources hold the space, and the
  // new packet is dropped.
  if (queuedPackets_ >= kMaxQueuedPackets || queuedBytes_ + bytes > kMaxQueuedBytes) {
    ++discardedPackets_;
    recyclePacket(packet);
    return;
  }
  enqueue(source, packet);
}

void RTPSession::handleRtcp(std::span<const uint8_t> datagram, const RTPIPv4Address& sender,
                            const RTPTime& receiveTime) {
  // Parsed into storage kept between datagrams: floods of reports allocate nothing.
  RtcpCompound* compound = &rtcpCompound_;
  if (!parseRtcpCompound(datagram, *compound)) {
    ++droppedDatagrams_;
    return;
  }
  // A running average with weight 1/16. From 68 bytes, a datagram of 100 bytes counts as 128 and
  // moves it by 60 / 16 to 71.75.
  averageRtcpBytes_ += (static_cast<double>(datagram.size()) + kUdpIpv4OverheadBytes - averageRtcpBytes_) / 16.0;

  // Finds or creates the source and marks it as heard. Null stands for our own SSRC, an untracked
  // source or a destroyed session, which is why created_ is tested before the result is used.
  auto heardFrom = [&](uint32_t ssrc) -> RTPSourceData* {
    if (ssrc == ssrc_) return nullptr;  // our own reports, looped back
    bool isNew = false;
    RTPSourceData* source = findOrCreateSource(ssrc, receiveTime, sender, false, isNew);
    if (!source) return nullptr;
    sources_.onRtcpHeard(*source, sender, receiveTime);
    if (isNew) OnNewSource(source);
    return created_ ? source : nullptr;
  };
  // Reports and CNAMEs are handled before BYEs, so a source that introduces itself and leaves in
  // one compound is created first and then marked as gone.
  for (const RtcpReport& report : compound->reports) {
    RTPSourceData* source = heardFrom(report.senderSsrc);
    if (!created_) return;
    // A receiver report only marks its sender as heard.
    if (source && report.isSenderReport) source->onSenderReport(report, receiveTime);
  }
  for (const RtcpSdesItem& item : compound->sdesItems) {
    if (item.type != kSdesCname) continue;
    RTPSourceData* source = heardFrom(item.ssrc);
    if (!created_) return;
    if (!source) continue;
    sources_.onCname(*source, item.text);
  }
  bool memberLeft = false;
  for (const RtcpByePacket& bye : compound->byes) {
    for (uint32_t ssrc : bye.ssrcs) {
      // Looked up without creating: a BYE from an unknown SSRC must not take a place in the table.
      RTPSourceData* found = sources_.find(ssrc);
      // A repeated BYE is skipped, so it neither calls back again nor restarts the wait before
      // removal.
      if (!found || found->ReceivedBYE()) continue;
      found->onBye(bye.reason, sender, receiveTime);
      memberLeft = true;
      OnBYEPacket(found);
      if (!created_) return;
    }
  }
  // The timer is adjusted once for the whole compound, after the last BYE is marked, so that the
  // count is final.
  if (memberLeft) onMembersLeft(receiveTime);
}

// `announce` decides whether the user hears of the removal. `where` is unusable afterwards, so a
// caller walking the table must take the next position first.
void RTPSession::removeSource(RtpSourceTable::iterator where, bool announce) {
  RTPSourceData* source = where->second.get();
  if (announce) OnRemoveSource(source);
  if (!created_) return;  // the callback destroyed the session and its table
  // The queue is emptied and both references to the source are cleared before the table lets go of
  // it. A user's walk that stood on this source ends.
  recycleQueue(*source);
  if (lastRtpSource_ == source) lastRtpSource_ = nullptr;
  if (currentSource_ == where) currentSource_ = sources_.end();
  sources_.remove(where);
}

void RTPSession::processTimeouts(const RTPTime& now) {
  // The deterministic interval is used here, so the limits do not jump about with the random
  // factor from check to check.
  const double interval = rtcpInterval(now, true);
  const double silentLimit = params_.GetSourceTimeoutMultiplier() * interval;
  const double byeLimit = params_.GetBYETimeoutMultiplier() * interval;
  bool memberLeft = false;
  for (auto where = sources_.begin(); created_ && where != sources_.end();) {
    RTPSourceData& source = *where->second;
    auto next = std::next(where);
    // A source that said BYE stays for a while, so that late packets do not bring it back as a new
    // one. Its removal leaves memberLeft alone, because it stopped counting as a member when the
    // BYE arrived.
    if (source.ReceivedBYE()) {
      if ((now - source.GetBYETime()).GetDouble() > byeLimit) {
        OnBYETimeout(&source);
        if (!created_) return;  // the callback destroyed the session and its table
        removeSource(where, true);
      }
    } else if (!source.IsValidated()) {
      // A stray or one of a flood of made-up SSRCs: it goes quietly.
      if ((now - source.INF_GetFirstHeardTime()).GetDouble() > kProbationLifetimeSeconds) removeSource(where, false);
    } else if ((now - source.INF_GetLastHeardTime()).GetDouble() > silentLimit) {
      // Only this case lowers the member count: sources that are not validated were never part of
      // it.
      memberLeft = true;
      OnTimeout(&source);
      if (!created_) return;
      removeSource(where, true);
    } else if (source.isSender_ && (now - source.INF_GetLastRTPPacketTime()).GetDouble() > 2.0 * interval) {
      // The source remains a member but no longer counts as a sender. With an interval of 5 s that
      // happens after 10 s without RTP.
      source.isSender_ = false;
    }
    where = next;
  }
  if (created_ && memberLeft) onMembersLeft(now);
}

bool RTPSession::weSentRecently(const RTPTime& now) const {
  // RFC 3550: a sender until two report intervals pass without RTP; the
  // minimum interval stands in for the interval here.
  return hasSent_ && (now - lastSendTime_).GetDouble() < 2.0 * params_.GetMinimumRTCPTransmissionInterval().GetDouble();
}

// Counts this participant and the validated sources that have not said BYE. intervalInputs applies
// the same test; the two must agree, since the timer scales its schedule by this count.
double RTPSession::memberCount() const {
  double members = 1.0;
  for (const auto& [ssrc, source] : sources_)
    if (source->IsValidated() && !source->ReceivedBYE()) members += 1.0;
  return members;
}

RtcpIntervalInputs RTPSession::intervalInputs(const RTPTime& now) const {
  RtcpIntervalInputs inputs;
  inputs.weSent = weSentRecently(now);
  inputs.members = 1.0;
  // We count ourselves as a sender only while weSent holds, which keeps `senders` in step with the
  // flag that picks the bandwidth share.
  inputs.senders = inputs.weSent ? 1.0 : 0.0;
  for (const auto& [ssrc, source] : sources_) {
    if (!source->IsValidated() || source->ReceivedBYE()) continue;
    inputs.members += 1.0;
    if (source->IsSender()) inputs.senders += 1.0;
  }
  // A session bandwidth of 10000 bytes/s and a control fraction of 0.05 leave 500 bytes/s for
  // RTCP.
  inputs.rtcpBandwidth = params_.GetSessionBandwidth() * params_.GetControlTrafficFraction();
  inputs.senderFraction = params_.GetSenderControlBandwidthFraction();
  inputs.averageRtcpBytes = averageRtcpBytes_;
  inputs.minimumInterval = params_.GetMinimumRTCPTransmissionInterval().GetDouble();
  inputs.initial = initialRtcp_;
  inputs.halfMinimumAtStartup = params_.GetUseHalfRTCPIntervalAtStartup();
  return inputs;
}

double RTPSession::rtcpInterval(const RTPTime& now, bool deterministic) {
  const double interval = rtcpDeterministicInterval(intervalInputs(now), deterministic);
  if (deterministic) return interval;
  // A deterministic 5 s becomes something between about 2.05 s and 6.16 s, so that members do not
  // report in step.
  return rtcpRandomisedInterval(interval, randomUnit());
}

// Must be called after the leavers are marked or removed. If the count has not dropped, as after a
// BYE from a source never validated, the timer ignores the call.
void RTPSession::onMembersLeft(const RTPTime& now) { rtcpTimer_.membersLeft(now.GetDouble(), memberCount()); }

void RTPSession::sendReport(const RTPTime& now, bool bye, std::span<const uint8_t> byeReason) {
  // A session with nobody to report to (a receiving one) builds nothing:
  // a report sent nowhere must not swell the average RTCP size, and with it
  // every interval and member time-out.
  if (transmitter_->destinationCount() == 0) {
    // The timer moves on even though nothing is sent, otherwise it would be due again at every
    // poll. hasSentRtcp_ stays as it was, so a session that only received still leaves without a
    // BYE.
    initialRtcp_ = false;
    rtcpTimer_.reportSent(now.GetDouble(), rtcpInterval(now, false), memberCount());
    return;
  }
  reportBlocks_.clear();
  for (auto& [ssrc, source] : sources_) {
    // Sources beyond this limit are left out of the report, and the reserved storage never has to
    // grow.
    if (reportBlocks_.size() == kMaxReportBlocksPerPacket) break;
    if (source->IsValidated() && source->heardRtpSinceReport_) reportBlocks_.push_back(source->makeReportBlock(now));
  }
  RtcpCompoundContent content;
  content.ssrc = ssrc_;
  content.blocks = reportBlocks_;
  content.cname = cname_;
  content.bye = bye;
  content.byeReason = {reinterpret_cast<const char*>(byeReason.data()), byeReason.size()};
  // Sender info goes in only while we count as a sender; otherwise the report carries just the
  // blocks and the CNAME.
  if (weSentRecently(now)) {
    RtcpSenderInfo info;
    const RTPNTPTime ntp = now.GetNTPTime();
    info.ntpSeconds = ntp.GetMSW();
    info.ntpFraction = ntp.GetLSW();
    // The RTP clock extrapolated from the last packet sent to this moment.
    const double unitsSinceLastSend = (now - lastSendTime_).GetDouble() / params_.GetOwnTimestampUnit();
    // Half a second at a unit of 1/8000 s adds 4000. The step through int64_t keeps the cast
    // defined for large values, and the sum wraps at 32 bits as RTP timestamps do.
    info.rtpTimestamp = lastSentTimestamp_ + static_cast<uint32_t>(static_cast<int64_t>(unitsSinceLastSend));
    info.packetCount = packetsSent_;
    info.octetCount = octetsSent_;
    content.senderInfo = info;
  }
  const size_t bytes = buildRtcpCompound(content, rtcpBuffer_);
  // When the builder yields nothing, the average size stays untouched, but the timer below still
  // moves on.
  if (bytes > 0) {
    transmitter_->sendRtcp({rtcpBuffer_.data(), bytes});
    averageRtcpBytes_ += (static_cast<double>(bytes) + kUdpIpv4OverheadBytes - averageRtcpBytes_) / 16.0;
    hasSentRtcp_ = true;
  }
  // Cleared before the next interval is drawn, which would otherwise still use the halved start-up
  // minimum.
  initialRtcp_ = false;
  rtcpTimer_.reportSent(now.GetDouble(), rtcpInterval(now, false), memberCount());
}

int RTPSession::BeginDataAccess() {
  // Only a flag is set; no lock is taken.
  dataAccess_ = true;
  return 0;
}

int RTPSession::EndDataAccess() {
  dataAccess_ = false;
  return 0;
}

bool RTPSession::GotoFirstSource() {
  currentSource_ = sources_.begin();
  return currentSource_ != sources_.end();
}

bool RTPSession::GotoNextSource() {
  // Stepping past the end is undefined, so a finished walk stays finished until a GotoFirst call.
  if (currentSource_ == sources_.end()) return false;
  ++currentSource_;
  return currentSource_ != sources_.end();
}

bool RTPSession::GotoFirstSourceWithData() {
  // Nothing queued anywhere: no need to look at every source.
  currentSource_ = queuedPackets_ == 0 ? sources_.end() : sources_.begin();
  // Sources on probation are passed over even if they hold a packet, since that packet is not to
  // be handed out until they are validated.
  while (currentSource_ != sources_.end() &&
         !(currentSource_->second->IsValidated() && currentSource_->second->GetQueuedPacketCount() > 0))
    ++currentSource_;
  return currentSource_ != sources_.end();
}

bool RTPSession::GotoNextSourceWithData() {
  if (currentSource_ == sources_.end()) return false;
  // Moves on even if the current source still has packets, so its queue should be drained with
  // GetNextPacket first.
  ++currentSource_;
  while (currentSource_ != sources_.end() &&
         !(currentSource_->second->IsValidated() && currentSource_->second->GetQueuedPacketCount() > 0))
    ++currentSource_;
  return currentSource_ != sources_.end();
}

RTPSourceData* RTPSession::GetCurrentSourceInfo() {
  return currentSource_ == sources_.end() ? nullptr : currentSource_->second.get();
}

RTPSourceData* RTPSession::GetSourceInfo(uint32_t ssrc) {
  return sources_.find(ssrc);
}

// The packet leaves the queue and its bytes no longer count against the session's limits. The
// caller holds it until DeletePacket.
RTPPacket* RTPSession::GetNextPacket() {
  if (currentSource_ == sources_.end() || !currentSource_->second->IsValidated()) return nullptr;
  return dequeue(*currentSource_->second);
}

void RTPSession::DeletePacket(RTPPacket* packet) { recyclePacket(packet); }

RTPTransmissionInfo* RTPSession::GetTransmissionInfo() {
  if (!created_) return nullptr;
  // Allocated with new; the caller gives it back through DeleteTransmissionInfo.
  return new RTPUDPv4TransmissionInfo(transmitter_->rtpSocket(), transmitter_->rtcpSocket(), transmitter_->rtpPort(),
                                      transmitter_->rtcpPort());
}

void RTPSession::DeleteTransmissionInfo(RTPTransmissionInfo* info) { delete info; }

RTPPacket* RTPSession::takePacket(size_t bytes) {
  if (RTPPacket* packet = freePackets_) {
    freePackets_ = packet->next_;
    --freePacketCount_;
    packet->next_ = nullptr;
    return packet;  // grows to the datagram in assign when it is smaller
  }
  packetStore_.push_back(std::make_unique<RTPPacket>(bytes));
  // The packet remembers its place in the store, so that releasePacket can find it without a
  // search.
  packetStore_.back()->storeIndex_ = packetStore_.size() - 1;
  return packetStore_.back().get();
}

// The packet must be in no queue and not already on the free list: its single link serves both,
// and adding it twice would tie the list into a loop.
void RTPSession::recyclePacket(RTPPacket* packet) {
  if (!packet) return;
  // A few are kept for reuse; the rest of what a burst needed is freed.
  if (freePacketCount_ >= kMaxFreePackets) {
    releasePacket(packet);
    return;
  }
  packet->next_ = freePackets_;
  freePackets_ = packet;
  ++freePacketCount_;
}

void RTPSession::releasePacket(RTPPacket* packet) {
  const size_t index = packet->storeIndex_;
  // The pointer is compared as well, because a packet built outside the session has index 0 too.
  // Such a packet is left alone.
  if (index >= packetStore_.size() || packetStore_[index].get() != packet) return;
  if (index + 1 != packetStore_.size()) {
    // The last packet takes over the freed place, and this assignment deletes the old one.
    // Releasing index 1 of 5 moves packet 4 to place 1, and its index must follow.
    packetStore_[index] = std::move(packetStore_.back());
    packetStore_[index]->storeIndex_ = index;
  }
  packetStore_.pop_back();
}

// Queue changes go through this function and dequeue, so that the session's totals match the
// queues.
void RTPSession::enqueue(RTPSourceData& source, RTPPacket* packet) {
  source.pushPacket(packet);
  ++queuedPackets_;
  queuedBytes_ += packet->bytes_.size();
}

RTPPacket* RTPSession::dequeue(RTPSourceData& source) {
  RTPPacket* packet = source.popPacket();
  if (packet) {
    --queuedPackets_;
    // The buffer size is subtracted, not the datagram's length, because enqueue added the buffer
    // size. The buffer must not be resized while the packet is queued.
    queuedBytes_ -= packet->bytes_.size();
  }
  return packet;
}

void RTPSession::recycleQueue(RTPSourceData& source) {
  while (RTPPacket* packet = dequeue(source)) recyclePacket(packet);
}

// The callbacks do nothing by default; a derived class overrides the ones it wants to hear.
void RTPSession::OnRTPPacket(RTPPacket*, const RTPTime&, const RTPAddress*) {}
void RTPSession::OnNewSource(RTPSourceData*) {}
void RTPSession::OnRemoveSource(RTPSourceData*) {}
void RTPSession::OnBYEPacket(RTPSourceData*) {}
void RTPSession::OnTimeout(RTPSourceData*) {}
void RTPSession::OnBYETimeout(RTPSourceData*) {}
void RTPSession::OnSourceTableFull(uint32_t, const RTPAddress*) {}
void RTPSession::OnOversizedDatagram(size_t, size_t, const RTPAddress*) {}

}  // namespace vornix::rtp
