// Helpers of the web-side tests: free loopback ports, a tiny line server that
// stands in for a TCP JSON port, a self-signed certificate, environment
// settings that undo themselves, and a capture of the library's log lines.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace web_test {

using namespace std::chrono_literals;

// A socket bound to 127.0.0.1 on a free port; listening when asked. While it
// lives, nobody else gets that port.
class LoopbackSocket {
 public:
  // Aborts the whole test program on failure instead of reporting it, so a constructed object
  // always holds a bound port. A failed socket() is caught here too: bind() on descriptor -1
  // fails.
  explicit LoopbackSocket(bool listening) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port; getsockname() below reads back which one it took.
    address.sin_port = 0;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) std::abort();
    if (listening && ::listen(fd_, 16) != 0) std::abort();
    socklen_t length = sizeof(address);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~LoopbackSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor a second time and give up the port while the other
  // object still counts on it.
  LoopbackSocket(const LoopbackSocket&) = delete;
  LoopbackSocket& operator=(const LoopbackSocket&) = delete;

  int fd() const { return fd_; }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A port that was free a moment ago (bound to port 0, then released).
inline int freePort() { return LoopbackSocket(false).port(); }

// Stands in for a TCP JSON port on 127.0.0.1: reads request lines and answers
// each with answerFor(line) + "\n"; nullopt = stay silent. Every client gets a
// thread; everything ends in the destructor.
class FakeLineServer {
 public:
  using Answerer = std::function<std::optional<std::string>(const std::string& line)>;

  // The thread starts in the body, not in the initializer list: acceptLoop() uses clientThreads_,
  // which is declared after acceptThread_ and would not be constructed yet.
  explicit FakeLineServer(Answerer answerFor, bool closeAfterAnswer = false)
      : listener_(true), answerFor_(std::move(answerFor)), closeAfterAnswer_(closeAfterAnswer) {
    acceptThread_ = std::thread([this] { acceptLoop(); });
  }
  // The accept thread is joined first, because it appends to clientThreads_; only after that can
  // the vector be walked without a lock.
  ~FakeLineServer() {
    stopping_ = true;
    acceptThread_.join();
    for (auto& client : clientThreads_) client.join();
  }

  int port() const { return listener_.port(); }
  int connectionsAccepted() const { return accepted_.load(); }
  // Waits (up to timeout) until `count` connections have been closed here.
  bool waitForClosedConnections(int count, std::chrono::milliseconds timeout) const {
    // `count` is a total since construction, not since this call, so closes that happened earlier
    // satisfy it at once. The result is false when the timeout passes first.
    std::unique_lock lock(mutex_);
    return closedChanged_.wait_for(lock, timeout, [&] { return closed_ >= count; });
  }
  std::vector<std::string> linesReceived() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  // The 20 ms limit bounds how long an idle loop takes to notice stopping_. A hang-up also counts
  // as readable, so the recv() that follows sees the end of the connection.
  static bool readable(int fd) {
    pollfd entry{fd, POLLIN, 0};
    return ::poll(&entry, 1, 20) > 0;
  }

  void acceptLoop() {
    while (!stopping_) {
      if (!readable(listener_.fd())) continue;
      const int client = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      ++accepted_;
      clientThreads_.emplace_back([this, client] { serve(client); });
    }
  }

  void serve(int client) {
    // Bytes after the last newline stay here until the rest arrives: "a\nb" yields the line "a"
    // now and keeps "b".
    std::string pending;
    char buffer[4096];
    while (!stopping_) {
      if (!readable(client)) continue;
      const ssize_t received = ::recv(client, buffer, sizeof(buffer), 0);
      // Zero means the client closed its side, negative an error; an unfinished line is dropped in
      // both cases.
      if (received <= 0) break;
      pending.append(buffer, static_cast<size_t>(received));
      size_t newline;
      bool closeNow = false;
      while ((newline = pending.find('\n')) != std::string::npos) {
        const std::string line = pending.substr(0, newline);
        pending.erase(0, newline + 1);
        {
          // Recorded before the answer goes out, so a client that has its answer also finds its
          // line in linesReceived(). The lock ends before answerFor_ runs, which may therefore run
          // in several client threads at once.
          std::lock_guard lock(mutex_);
          lines_.push_back(line);
        }
        if (const auto answer = answerFor_(line)) {
          const std::string out = *answer + "\n";
          ::send(client, out.data(), out.size(), MSG_NOSIGNAL);
          // Set only when an answer was sent. Further complete lines already in `pending` are
          // still handled before the connection closes.
          closeNow = closeAfterAnswer_;
        }
      }
      if (closeNow) break;
    }
    ::close(client);
    // Counted after the close, so waitForClosedConnections() never reports a connection whose
    // descriptor is still open here.
    std::lock_guard lock(mutex_);
    ++closed_;
    closedChanged_.notify_all();
  }

  LoopbackSocket listener_;
  Answerer answerFor_;
  bool closeAfterAnswer_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptThread_;
  std::vector<std::thread> clientThreads_;  // only touched by the accept thread and the destructor
  // Guards closed_ and lines_; mutable so that the const readers can lock it.
  mutable std::mutex mutex_;
  mutable std::condition_variable closedChanged_;
  int closed_ = 0;
  std::vector<std::string> lines_;
};

using TempDir = vornix::testsupport::TempDir;

// A self-signed certificate for CN=localhost and its key, as PEM files.
struct SelfSignedCertificate {
  std::filesystem::path certificatePath;
  std::filesystem::path keyPath;

  explicit SelfSignedCertificate(const std::filesystem::path& directory)
      : certificatePath(directory / "cert.pem"), keyPath(directory / "key.pem") {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> certificate(X509_new(), &X509_free);
    if (!key || !certificate) std::abort();
    // The version field counts from zero: 2 means X.509 v3.
    X509_set_version(certificate.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 1);
    // Valid from a minute ago, so a small clock difference does not make it "not yet valid", and
    // for one day from now.
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -60);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 24 * 3600);
    X509_set_pubkey(certificate.get(), key.get());
    X509_NAME* name = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1,
                               -1, 0);
    // Issuer equal to subject, signed with its own key: that makes it self-signed. Signing comes
    // last because the signature covers the fields set above.
    X509_set_issuer_name(certificate.get(), name);
    if (X509_sign(certificate.get(), key.get(), EVP_sha256()) == 0) std::abort();
    writePem(certificatePath, [&](FILE* file) { return PEM_write_X509(file, certificate.get()); });
    // No cipher and no passphrase: the key is written unencrypted and loads without a prompt.
    writePem(keyPath, [&](FILE* file) {
      return PEM_write_PrivateKey(file, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    });
  }

 private:
  static void writePem(const std::filesystem::path& path, const std::function<int(FILE*)>& write) {
    FILE* file = std::fopen(path.c_str(), "w");
    if (file == nullptr || write(file) != 1) std::abort();
    std::fclose(file);
  }
};

// Sets (or, with nullopt, unsets) an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // Copied into a string at once, since setenv() may invalidate the pointer from getenv(). old_
    // stays empty only if the variable was unset, so the destructor can tell "unset" from "set to
    // nothing".
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Collects the library's log lines; install logCallback as the library's
// log callback.
struct LogCapture {
  // Function-local statics need no definition in a source file, and their first use is
  // thread-safe.
  static std::mutex& mutex() {
    static std::mutex instance;
    return instance;
  }
  // Hold mutex() while using the returned reference; the methods below do.
  static std::vector<std::pair<int, std::string>>& lines() {
    static std::vector<std::pair<int, std::string>> instance;
    return instance;
  }
  static void logCallback(int level, const char* text) {
    std::lock_guard lock(mutex());
    // Constructing a std::string from a null pointer is undefined, hence the placeholder.
    lines().emplace_back(level, text == nullptr ? "(null)" : text);
  }
  static bool anyContains(const std::string& part) {
    std::lock_guard lock(mutex());
    for (const auto& [level, text] : lines()) {
      if (text.find(part) != std::string::npos) return true;
    }
    return false;
  }
  // The level must match exactly; a line at another level does not count, however severe.
  static bool anyAtLevelContains(int level, const std::string& part) {
    std::lock_guard lock(mutex());
    for (const auto& [lineLevel, text] : lines()) {
      if (lineLevel == level && text.find(part) != std::string::npos) return true;
    }
    return false;
  }
  // The lines last as long as the process, so without this a test also sees what earlier ones
  // logged.
  static void clear() {
    std::lock_guard lock(mutex());
    lines().clear();
  }
};

inline std::string basicAuthorization(const std::string& user, const std::string& secret) {
  const std::string credentials = user + ":" + secret;
  // Base64 turns each started group of 3 bytes into 4 characters, and EVP_EncodeBlock adds a
  // terminating NUL. Nine bytes of credentials need 4 * 3 + 1 = 13.
  std::string encoded(4 * ((credentials.size() + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                     reinterpret_cast<const unsigned char*>(credentials.data()),
                                     static_cast<int>(credentials.size()));
  // The returned length leaves out the NUL, so this cuts it off: 13 becomes 12.
  encoded.resize(static_cast<size_t>(length));
  return "Basic " + encoded;
}

}  // namespace web_test
