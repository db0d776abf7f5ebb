// Where one HTTP request ends in the bytes received so far, found without
// blocking and without rescanning: the accept thread feeds each connection's
// growing buffer through one of these after every read, and hands the
// connection to a request thread only once this says the request is whole
// (or will never be: a head over the bounds, framing the server refuses).
//
// Framing that would let two parsers disagree on where a request ends is
// refused outright: a line ended by a bare LF (or holding a bare CR), a
// transfer coding other than exactly "chunked", a Transfer-Encoding beside a
// Content-Length, conflicting or malformed lengths.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace vornix::stub {

class RequestFraming {
 public:
  static constexpr std::size_t kMaxHeadBytes = 16 * 1024;  // request line and header lines
  static constexpr std::size_t kMaxHeadLines = 100;        // request line included

  enum class Outcome {
    kIncomplete,    // more bytes are needed
    kComplete,      // the whole request (head and body) has arrived, or its body need not be read
    kHeadTooLarge,  // over kMaxHeadBytes or kMaxHeadLines: answered 431
    kBadFraming,    // answered 400
  };
  enum class Body { kNone, kLength, kChunked };

  // maxBodyBytes: a body announced longer than this is not waited for (the
  // request is refused from its head); a chunked body is cut off past twice
  // this (its framing included).
  explicit RequestFraming(std::size_t maxBodyBytes) : maxBodyBytes_(maxBodyBytes) {}

  // received: every byte of the request read so far (the same buffer, grown
  // since the last call). Stays at the first outcome other than kIncomplete.
  Outcome update(std::string_view received);

  // Known once the head is complete.
  std::optional<std::size_t> headBytes() const { return headBytes_; }
  Body body() const { return body_; }
  // The body length a Content-Length announces.
  std::size_t announcedBodyBytes() const { return announcedBodyBytes_; }
  // Head and body, when the request's end is known (a body of known length,
  // or a chunked body read to its end).
  std::optional<std::size_t> requestBytes() const { return requestBytes_; }
  // The head asks for "100 Continue" before the client sends its body.
  bool expectsContinue() const { return expectsContinue_; }
  // Bytes worth keeping for this request: the head bound until the head is
  // complete, then head and body (the chunked bound for chunked bodies).
  std::size_t wantedBytes() const;

 private:
  Outcome scanHead(std::string_view received);
  Outcome readHeadFields(std::string_view head);
  Outcome scanChunks(std::string_view received);

  const std::size_t maxBodyBytes_;
  Outcome outcome_ = Outcome::kIncomplete;
  std::size_t scanned_ = 0;  // bytes checked so far (head, then chunks)
  std::size_t lineStart_ = 0;
  std::size_t lines_ = 0;
  std::optional<std::size_t> headBytes_;
  Body body_ = Body::kNone;
  std::size_t announcedBodyBytes_ = 0;
  std::optional<std::size_t> requestBytes_;
  bool expectsContinue_ = false;

  // Chunked body: where the scan is in the chunk framing.
  enum class ChunkStep { kSize, kExtension, kSizeLineEnd, kData, kDataEnd, kDataEndLf, kTrailer };
  ChunkStep chunkStep_ = ChunkStep::kSize;
  std::size_t chunkLeft_ = 0;
  bool chunkSizeSeen_ = false;
  bool lastChunk_ = false;
  std::size_t trailerLineStart_ = 0;
};

}  // namespace vornix::stub
