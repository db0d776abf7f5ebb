/*
 * Runs openssl in the constructor to write a key and a self-signed certificate that lasts two
 * days, and hands their paths to the relay as environment entries.
 */
#include "test_certificate.h"

#include <sys/wait.h>

#include <chrono>

namespace relay_test {

TestCertificate::TestCertificate() {
  // An EC key is made in milliseconds, an RSA key can take a second.
  const auto status = runToEnd(
      "/usr/bin/openssl",
      {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
       "-keyout", privateKeyPath().string(), "-out", certificatePath().string(), "-days", "2",
       "-subj", "/CN=localhost", "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost"},
      std::chrono::seconds(20));
  // A constructor returns nothing, so failure is kept in made_; callers check made() before they
  // use the paths.
  made_ = status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0 &&
          std::filesystem::exists(certificatePath()) && std::filesystem::exists(privateKeyPath());
}

std::vector<std::string> TestCertificate::environment() const {
  return {"SSL_CERTIFICATE_PATH=" + certificatePath().string(),
          "SSL_PRIVATE_PATH=" + privateKeyPath().string()};
}

}  // namespace relay_test
