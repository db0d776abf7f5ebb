// One accepted web connection as it passes between the accept thread, which
// reads every request into `received` without blocking, and the request
// threads, which answer requests that have arrived whole. Only one thread
// has it at a time.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "web/socket_fd.h"

namespace vornix::stub {

struct SslDeleter {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};

// Bytes that connections of one port hold beyond what each may always hold
// (a request head): the bodies, which a crowd must not grow without bound.
// Shared by the accept thread and the request threads.
class ByteBudget {
 public:
  ByteBudget(std::size_t freePerConnection, std::size_t limit) : free_(freePerConnection), limit_(limit) {}
  std::size_t freePerConnection() const { return free_; }
  // How many more bytes a connection holding `held` may take now.
  std::size_t roomFor(std::size_t held) const {
    const std::size_t used = used_.load();
    const std::size_t shared = used < limit_ ? limit_ - used : 0;
    return held < free_ ? free_ - held + shared : shared;
  }
  void charge(std::size_t bytes) { used_ += bytes; }
  void refund(std::size_t bytes) { used_ -= bytes; }

 private:
  const std::size_t free_;
  const std::size_t limit_;
  std::atomic<std::size_t> used_{0};
};

struct HttpConnection {
  using Clock = std::chrono::steady_clock;

  HttpConnection(SocketFd socket, std::unique_ptr<SSL, SslDeleter> tls, std::shared_ptr<ByteBudget> budget)
      : fd(std::move(socket)), ssl(std::move(tls)), budget_(std::move(budget)) {}
  ~HttpConnection() {
    setReceived({});
    dropSent(unsent_.size());
  }
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  const std::string& received() const { return received_; }
  // Request and answer bytes held, as the budget counts them.
  std::size_t bytesHeld() const { return held(); }
  // Replaces what is held of the request (charging the port's budget).
  void setReceived(std::string bytes) {
    const std::size_t before = charged();
    received_ = std::move(bytes);
    settle(before);
  }
  void append(const char* bytes, std::size_t count) {
    const std::size_t before = charged();
    received_.append(bytes, count);
    settle(before);
  }
  // What an answer could not send yet (the client reads slowly): sent by
  // the accept thread, before anything else happens on the connection.
  const std::string& unsent() const { return unsent_; }
  void appendUnsent(const char* bytes, std::size_t count) {
    const std::size_t before = charged();
    unsent_.append(bytes, count);
    settle(before);
  }
  void dropSent(std::size_t count) {
    const std::size_t before = charged();
    unsent_.erase(0, count);
    settle(before);
  }
  // Changes one byte of what is held (the size stays).
  void overwrite(std::size_t at, char byte) { received_[at] = byte; }
  ByteBudget& budget() const { return *budget_; }

  SocketFd fd;
  std::unique_ptr<SSL, SslDeleter> ssl;  // null on plain HTTP
  std::size_t requestsServed = 0;

 private:
  void settle(std::size_t chargedBefore) {
    const std::size_t after = charged();
    if (after > chargedBefore) budget_->charge(after - chargedBefore);
    if (after < chargedBefore) budget_->refund(chargedBefore - after);
  }
  std::size_t held() const { return received_.size() + unsent_.size(); }
  std::size_t charged() const {
    return held() > budget_->freePerConnection() ? held() - budget_->freePerConnection() : 0;
  }

  std::shared_ptr<ByteBudget> budget_;
  std::string received_;
  std::string unsent_;
};

// Renames (to "X...") every header of the head whose name, in lower case
// and with its colon, is lowerNameAndColon: what it asks is dealt with before
// httplib parses the head, or not at all.
void disableHeader(HttpConnection& connection, std::size_t headBytes, std::string_view lowerNameAndColon);

}  // namespace vornix::stub
