// The TLS side of an HTTPS port: one server context with the configured
// certificate chain and key, shared by every connection of the port.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>

namespace vornix::stub {

struct SslContextDeleter {
  void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
using TlsContext = std::shared_ptr<SSL_CTX>;

// Null when the files cannot be read or the key does not match the
// certificate.
TlsContext loadTlsContext(const std::string& certificateChainPath, const std::string& privateKeyPath);

}  // namespace vornix::stub
