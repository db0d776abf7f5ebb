/*
 * Finds where one request ends by walking a growing buffer once, with scanned_ as the resume point
 * shared by the head scan and the chunk scan. update runs the head scan until headBytes_ is set;
 * readHeadFields then picks the body kind, and the same call goes on to judge the body bytes
 * already there. State is kept as offsets, not pointers, so the buffer may be reallocated between
 * calls, but bytes already scanned must not be removed or moved.
 */
#include "web/request_framing.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>

namespace vornix::stub {
namespace {

using Outcome = RequestFraming::Outcome;

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Folds only text; lower must already be in lower case or nothing matches.
bool equalsIgnoringCase(std::string_view text, std::string_view lower) {
  return text.size() == lower.size() && std::equal(text.begin(), text.end(), lower.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == b;
         });
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::size_t RequestFraming::wantedBytes() const {
  if (!headBytes_) return kMaxHeadBytes;
  switch (body_) {
    case Body::kLength:
      // The clamp keeps a huge announced length from inflating the buffer: with a bound of 100, a
      // Content-Length of 5000 asks for the head plus 100.
      return *headBytes_ + std::min(announcedBodyBytes_, maxBodyBytes_);
    case Body::kChunked:
      // Must equal the bound in scanChunks: a smaller value could fill the buffer while the scan
      // still answers kIncomplete.
      return *headBytes_ + 2 * maxBodyBytes_;
    case Body::kNone:
      break;
  }
  return *headBytes_;
}

Outcome RequestFraming::update(std::string_view received) {
  if (outcome_ != Outcome::kIncomplete) return outcome_;
  if (!headBytes_) {
    outcome_ = scanHead(received);
    // kIncomplete has two meanings here: without headBytes_ the head is unfinished, with it the
    // head was accepted and the body is still to be judged.
    if (outcome_ != Outcome::kIncomplete || !headBytes_) return outcome_;
  }
  switch (body_) {
    case Body::kNone:
      outcome_ = Outcome::kComplete;
      break;
    case Body::kLength:
      // An empty requestBytes_ means the announced body is over the bound, so the request
      // completes on its head alone.
      if (!requestBytes_ || received.size() >= *requestBytes_) outcome_ = Outcome::kComplete;
      break;
    case Body::kChunked:
      outcome_ = scanChunks(received);
      break;
  }
  return outcome_;
}

Outcome RequestFraming::scanHead(std::string_view received) {
  for (; scanned_ < received.size(); ++scanned_) {
    if (scanned_ >= kMaxHeadBytes) return Outcome::kHeadTooLarge;
    const char c = received[scanned_];
    if (c == '\r') {
      if (scanned_ + 1 >= kMaxHeadBytes) return Outcome::kHeadTooLarge;
      // Returns without advancing scanned_, so the next call sees this CR again together with the
      // byte after it.
      if (scanned_ + 1 == received.size()) return Outcome::kIncomplete;  // its LF may follow
      if (received[scanned_ + 1] != '\n') return Outcome::kBadFraming;
      continue;
    }
    if (c != '\n') continue;
    if (scanned_ == 0 || received[scanned_ - 1] != '\r') return Outcome::kBadFraming;
    // scanned_ is on the LF, so the CR is left out too: for "GET / HTTP/1.1" the LF is at 15 and
    // the line has 15 - 1 - 0 = 14 bytes.
    const std::size_t lineBytes = scanned_ - 1 - lineStart_;
    lineStart_ = scanned_ + 1;
    if (lineBytes == 0) {
      // An empty line first is no request line.
      if (lines_ == 0) return Outcome::kBadFraming;
      // The increment counts the final LF into the head and leaves scanned_ on the first body
      // byte, where scanChunks starts.
      headBytes_ = ++scanned_;
      return readHeadFields(received.substr(0, *headBytes_));
    }
    if (++lines_ > kMaxHeadLines) return Outcome::kHeadTooLarge;
  }
  return received.size() >= kMaxHeadBytes ? Outcome::kHeadTooLarge : Outcome::kIncomplete;
}

Outcome RequestFraming::readHeadFields(std::string_view head) {
  std::optional<std::size_t> length;
  int transferCodings = 0;
  bool chunked = false;
  // Every line is ended by CRLF here; the request line is skipped.
  std::size_t start = head.find("\r\n") + 2;
  // end > start fails at the empty line, which ends the loop.
  for (std::size_t end; (end = head.find("\r\n", start)) != std::string_view::npos && end > start; start = end + 2) {
    const std::string_view line = head.substr(start, end - start);
    const std::size_t colon = line.find(':');
    const std::string_view name = line.substr(0, colon);
    // No name, or space in it (also a folded continuation line): parsers
    // disagree on such lines, so none is taken.
    if (colon == std::string_view::npos || name.empty() || name.find_first_of(" \t") != std::string_view::npos) {
      return Outcome::kBadFraming;
    }
    const std::string_view value = trimmed(line.substr(colon + 1));
    if (equalsIgnoringCase(name, "transfer-encoding")) {
      ++transferCodings;
      chunked = equalsIgnoringCase(value, "chunked");
    } else if (equalsIgnoringCase(name, "content-length")) {
      std::uint64_t parsed = 0;
      const auto [rest, error] = std::from_chars(value.data(), value.data() + value.size(), parsed);
      // The whole value must be digits: "12, 12" stops at the comma and is refused, as are a sign
      // and a number too big for 64 bits.
      if (value.empty() || error != std::errc() || rest != value.data() + value.size()) return Outcome::kBadFraming;
      // Repeated lengths pass when they are equal.
      if (length && *length != parsed) return Outcome::kBadFraming;
      length = parsed;
    } else if (equalsIgnoringCase(name, "expect")) {
      expectsContinue_ = equalsIgnoringCase(value, "100-continue");
    }
  }
  if (transferCodings > 0) {
    // Even a Content-Length of 0 is refused here, since length then holds a value.
    if (transferCodings > 1 || !chunked || length) return Outcome::kBadFraming;
    body_ = Body::kChunked;
    scanned_ = *headBytes_;
    return Outcome::kIncomplete;
  }
  if (!length || *length == 0) {
    body_ = Body::kNone;
    requestBytes_ = *headBytes_;
    return Outcome::kIncomplete;
  }
  body_ = Body::kLength;
  announcedBodyBytes_ = *length;
  // A body over the bound is refused from the head: its end is not waited for.
  if (*length <= maxBodyBytes_) requestBytes_ = *headBytes_ + *length;
  return Outcome::kIncomplete;
}

Outcome RequestFraming::scanChunks(std::string_view received) {
  const std::size_t bound = *headBytes_ + 2 * maxBodyBytes_;
  while (scanned_ < received.size()) {
    const char c = received[scanned_];
    switch (chunkStep_) {
      case ChunkStep::kSize: {
        const int digit = hexDigit(c);
        if (digit >= 0) {
          // Checked after each digit, so a long size cannot keep growing. With a bound of 100 the
          // limit is 200: "c8" gives 12, then 200, and passes; "c9" gives 201 and ends the scan.
          chunkLeft_ = chunkLeft_ * 16 + static_cast<std::size_t>(digit);
          // Past the bound the body is cut off anyway.
          if (chunkLeft_ > 2 * maxBodyBytes_) return Outcome::kComplete;
          chunkSizeSeen_ = true;
          ++scanned_;
          break;
        }
        if (!chunkSizeSeen_) return Outcome::kBadFraming;
        if (c == ';' || c == ' ' || c == '\t') {
          chunkStep_ = ChunkStep::kExtension;
        } else if (c == '\r') {
          chunkStep_ = ChunkStep::kSizeLineEnd;
        } else {
          return Outcome::kBadFraming;
        }
        ++scanned_;
        break;
      }
      case ChunkStep::kExtension:
        if (c == '\n') return Outcome::kBadFraming;
        if (c == '\r') chunkStep_ = ChunkStep::kSizeLineEnd;
        ++scanned_;
        break;
      case ChunkStep::kSizeLineEnd:
        if (c != '\n') return Outcome::kBadFraming;
        ++scanned_;
        // A chunk of size 0 has no data and no CRLF after it; the trailer lines follow directly.
        lastChunk_ = chunkLeft_ == 0;
        chunkStep_ = lastChunk_ ? ChunkStep::kTrailer : ChunkStep::kData;
        trailerLineStart_ = scanned_;
        break;
      case ChunkStep::kData: {
        // Takes whatever part of the chunk has arrived: if 2 of 5 bytes are there, 3 stay in
        // chunkLeft_ for the next read.
        const std::size_t taken = std::min(chunkLeft_, received.size() - scanned_);
        scanned_ += taken;
        chunkLeft_ -= taken;
        if (chunkLeft_ == 0) chunkStep_ = ChunkStep::kDataEnd;
        break;
      }
      case ChunkStep::kDataEnd:
        if (c != '\r') return Outcome::kBadFraming;
        ++scanned_;
        chunkStep_ = ChunkStep::kDataEndLf;
        break;
      case ChunkStep::kDataEndLf:
        if (c != '\n') return Outcome::kBadFraming;
        ++scanned_;
        chunkStep_ = ChunkStep::kSize;
        // chunkLeft_ is already 0 here, but this flag must be cleared or a size line without
        // digits would pass as the last chunk.
        chunkSizeSeen_ = false;
        break;
      case ChunkStep::kTrailer:
        if (c == '\n') {
          if (scanned_ == trailerLineStart_ || received[scanned_ - 1] != '\r') return Outcome::kBadFraming;
          // For a body of "0", CRLF, CRLF, counted from its start, the trailer line starts at 3
          // and the LF is at 4, so the line is empty and the request ends at 5.
          const bool emptyLine = scanned_ - 1 == trailerLineStart_;
          trailerLineStart_ = ++scanned_;
          if (emptyLine) {
            requestBytes_ = scanned_;
            return Outcome::kComplete;
          }
          break;
        }
        if (c == '\r' && scanned_ + 1 < received.size() && received[scanned_ + 1] != '\n') {
          return Outcome::kBadFraming;
        }
        ++scanned_;
        break;
    }
  }
  // A body cut off at the bound also counts as complete, but requestBytes_ stays empty, which
  // tells it from one read to its end.
  return received.size() >= bound ? Outcome::kComplete : Outcome::kIncomplete;
}

}  // namespace vornix::stub
