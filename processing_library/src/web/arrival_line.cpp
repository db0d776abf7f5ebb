/*
 * Holds connections until their requests are whole and closes some when too many wait. A round
 * calls appendPolled, polls, then calls serve with the same vector and the index where its entries
 * began; dropEnded and takeComplete then remove what is finished. No entry may be removed between
 * appendPolled and serve, because polledEntries_ keeps plain pointers to the entries. Adding a
 * connection can remove one too, through keepWithinBound.
 */
#include "web/arrival_line.h"

#include <algorithm>
#include <tuple>

namespace vornix::stub {
namespace {

// A connection accepted this recently may simply not have been read yet:
// it is closed for a newcomer only when every other waiting one is as new.
constexpr std::chrono::milliseconds kGraceForNew{250};

}  // namespace

// Connections that are complete, still sending an answer or lingering do not count toward
// maxWaiting_.
bool ArrivalLine::isWaiting(const ArrivingConnection& entry) const {
  return entry.state() == ArrivingConnection::State::kHandshake ||
         entry.state() == ArrivingConnection::State::kReading;
}

std::size_t ArrivalLine::waiting() const {
  return static_cast<std::size_t>(
      std::count_if(entries_.begin(), entries_.end(), [this](const auto& entry) { return isWaiting(*entry); }));
}

void ArrivalLine::add(std::unique_ptr<HttpConnection> connection, Clock::time_point now) {
  entries_.push_back(std::make_unique<ArrivingConnection>(std::move(connection), now, limits_));
  // Reading before the bound is applied lets a request that is already whole become complete, so
  // it is neither counted nor closed.
  entries_.back()->advance(now, screen_);
  keepWithinBound(now);
}

void ArrivalLine::addReturned(std::unique_ptr<HttpConnection> connection, ArrivingConnection::Next next,
                              Clock::time_point now) {
  entries_.push_back(ArrivingConnection::returned(std::move(connection), next, now, limits_));
  // Bytes of a next request may be buffered already (here, or inside TLS).
  entries_.back()->advance(now, screen_);
  keepWithinBound(now);
}

std::vector<std::unique_ptr<ArrivingConnection>>::iterator ArrivalLine::victim(Clock::time_point now,
                                                                                 bool sparingNew) {
  auto chosen = entries_.end();
  for (auto entry = entries_.begin(); entry != entries_.end(); ++entry) {
    if (!isWaiting(**entry) || (sparingNew && now - (*entry)->accepted() < kGraceForNew)) continue;
    // Fewest bytes first, then the earliest accepted: of 0 bytes at 5 s, 0 bytes at 3 s and 200
    // bytes at 1 s, the second is chosen.
    if (chosen == entries_.end() ||
        std::make_tuple((*entry)->bytesSent(), (*entry)->accepted()) <
            std::make_tuple((*chosen)->bytesSent(), (*chosen)->accepted())) {
      chosen = entry;
    }
  }
  return chosen;
}

void ArrivalLine::keepWithinBound(Clock::time_point now) {
  while (waiting() > maxWaiting_) {
    auto closed = victim(now, true);
    if (closed == entries_.end()) closed = victim(now, false);
    // There is always one to erase: the count is above the bound, so something waits, and the
    // second search skips no waiting entry.
    entries_.erase(closed);
  }
}

// Unlike keepWithinBound, this does not fall back to connections within the grace time; it returns
// false and leaves them open.
bool ArrivalLine::makeRoom(Clock::time_point now) {
  const auto lingering = std::find_if(entries_.begin(), entries_.end(), [](const auto& entry) {
    return entry->state() == ArrivingConnection::State::kLingering;
  });
  if (lingering != entries_.end()) {
    entries_.erase(lingering);
    return true;
  }
  const auto closed = victim(now, true);
  if (closed == entries_.end()) return false;
  entries_.erase(closed);
  return true;
}

void ArrivalLine::appendPolled(std::vector<pollfd>& polled) {
  polledEntries_.clear();
  for (const auto& entry : entries_) {
    const short events = entry->events();
    // Parked, complete and gone connections ask for no event; leaving them out of both lists keeps
    // the indexes matched.
    if (events == 0) continue;
    polled.push_back({entry->fd(), events, 0});
    polledEntries_.push_back(entry.get());
  }
}

void ArrivalLine::serve(const std::vector<pollfd>& polled, std::size_t first, Clock::time_point now) {
  for (std::size_t i = first; i < polled.size() && i - first < polledEntries_.size(); ++i) {
    if (polled[i].revents != 0) polledEntries_[i - first]->advance(now, screen_);
  }
  // The pointers serve one round only, as entries may be destroyed before the next.
  polledEntries_.clear();
  // The byte budget may have room again for those that waited for it.
  for (const auto& entry : entries_) {
    if (entry->waitingForBudget()) entry->advance(now, screen_);
  }
}

void ArrivalLine::dropEnded(Clock::time_point now) {
  for (const auto& entry : entries_) entry->expireAt(now);
  std::erase_if(entries_, [](const auto& entry) { return entry->state() == ArrivingConnection::State::kGone; });
}

bool ArrivalLine::hasComplete() const {
  return std::any_of(entries_.begin(), entries_.end(), [](const auto& entry) {
    return entry->state() == ArrivingConnection::State::kComplete;
  });
}

std::vector<ArrivedRequest> ArrivalLine::takeComplete(std::size_t count) {
  std::vector<ArrivedRequest> taken;
  for (auto& entry : entries_) {
    if (taken.size() >= count) break;
    if (entry->state() != ArrivingConnection::State::kComplete) continue;
    taken.push_back({entry->take(), entry->framing()});
    // Leaves a null in place so the loop can go on undisturbed; the erase below removes the nulls
    // together and keeps the order of the rest.
    entry.reset();
  }
  std::erase(entries_, nullptr);
  return taken;
}

std::optional<ArrivalLine::Clock::time_point> ArrivalLine::nextDeadline() const {
  std::optional<Clock::time_point> next;
  for (const auto& entry : entries_) {
    // A complete request no longer expires, so its old deadline must not wake the poll.
    if (entry->state() == ArrivingConnection::State::kComplete) continue;
    if (!next || entry->deadline() < *next) next = entry->deadline();
  }
  return next;
}

}  // namespace vornix::stub
