#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <span>
#include <vector>

#include "rtp_address.h"
#include "rtp_packet.h"
#include "rtp_source_data.h"
#include "rtp_time.h"

namespace vornix::rtp {

// The remote sources one session tracks, bounded whatever arrives.
//
// Invariants, kept by the operations below and nowhere else:
// - size() <= capacity(), onProbation() <= probationCapacity();
// - onProbation() counts exactly the sources not validated;
// - rtcpOnly() counts exactly the sources that never sent RTP.
// A source's validation and its RTP/RTCP history change only through this
// class, so the counts cannot drift from the sources.
//
// When the table (or its probation share) is full, a new source takes the
// place of one that is no longer worth keeping: first an unvalidated one
// heard from longest ago (probation full), else one that only ever sent RTCP,
// else the one whose RTP stopped longest ago, once it has been silent for
// kQuietRtpSeconds. When no source qualifies the new one is not tracked.
class RtpSourceTable {
 public:
  using Map = std::map<uint32_t, std::unique_ptr<RTPSourceData>>;
  using iterator = Map::iterator;
  using const_iterator = Map::const_iterator;

  static constexpr double kQuietRtpSeconds = 2.0;

  RtpSourceTable(size_t capacity, size_t probationCapacity);
  RtpSourceTable(const RtpSourceTable&) = delete;
  RtpSourceTable& operator=(const RtpSourceTable&) = delete;

  size_t size() const { return sources_.size(); }
  bool empty() const { return sources_.empty(); }
  size_t capacity() const { return capacity_; }
  size_t probationCapacity() const { return probationCapacity_; }
  size_t onProbation() const { return probation_.size(); }
  size_t rtcpOnly() const { return rtcpOnly_.size(); }

  iterator begin() { return sources_.begin(); }
  iterator end() { return sources_.end(); }
  const_iterator begin() const { return sources_.begin(); }
  const_iterator end() const { return sources_.end(); }
  iterator findIterator(uint32_t ssrc) { return sources_.find(ssrc); }
  RTPSourceData* find(uint32_t ssrc);

  // Whether a new source fits without giving up another.
  bool hasRoom() const { return sources_.size() < capacity_ && probation_.size() < probationCapacity_; }
  // The source to give its place to a new one, or end() when none may.
  iterator evictionCandidate(const RTPTime& now);
  // A new, unvalidated source that has sent nothing yet. Requires hasRoom()
  // and an SSRC not in the table.
  RTPSourceData* create(uint32_t ssrc, const RTPTime& firstHeard);
  void remove(iterator where);
  void clear();

  // The only ways a source's state changes.
  // Feeds an RTP packet; returns whether the source is validated.
  bool onRtpPacket(RTPSourceData& source, const RTPPacket& packet, const RTPIPv4Address& sender, bool useProbation,
                   double timestampUnit);
  void onRtcpHeard(RTPSourceData& source, const RTPIPv4Address& sender, const RTPTime& receiveTime);
  // A CNAME validates a source (RFC 3550 section 6.2.1).
  void onCname(RTPSourceData& source, std::span<const uint8_t> cname);

  // The unvalidated source heard first, or null.
  RTPSourceData* oldestOnProbation() const { return probation_.empty() ? nullptr : probation_.front(); }

 private:
  using Order = std::list<RTPSourceData*>;

  static void moveToBack(Order& order, Order::iterator& position);
  // Links come from and go back to spareLinks_, and removed entries wait in
  // spareEntries_: a flood that replaces sources all the time allocates
  // nothing once warm.
  Order::iterator link(Order& order, RTPSourceData* source);
  void unlink(Order& order, Order::iterator position);

  static constexpr size_t kSpareEntries = 64;

  size_t capacity_;
  size_t probationCapacity_;
  Map sources_;
  Order probation_;   // unvalidated, in order of first heard
  Order rtcpOnly_;    // never sent RTP, in order of last heard
  Order rtpSenders_;  // sent RTP, in order of their last RTP packet
  Order spareLinks_;
  std::vector<Map::node_type> spareEntries_;
};

}  // namespace vornix::rtp
