/*
 * Builds the OpenSSL server context of an HTTPS port and gives it out only once the protocol
 * floor, certificate chain and key are all in place.
 */
#include "web/tls_context.h"

namespace vornix::stub {

TlsContext loadTlsContext(const std::string& certificateChainPath, const std::string& privateKeyPath) {
  std::unique_ptr<SSL_CTX, SslContextDeleter> context(SSL_CTX_new(TLS_server_method()));
  if (!context) return nullptr;
  SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION);
  SSL_CTX_set_options(context.get(), SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  // A write that must wait is retried from a buffer that may have moved.
  SSL_CTX_set_mode(context.get(), SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // The key check comes last because it compares the two files just loaded.
  if (SSL_CTX_use_certificate_chain_file(context.get(), certificateChainPath.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(context.get(), privateKeyPath.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(context.get()) != 1) {
    return nullptr;
  }
  // The shared_ptr must be given the deleter again: left to itself it would not call SSL_CTX_free.
  return TlsContext(context.release(), SslContextDeleter{});
}

}  // namespace vornix::stub
