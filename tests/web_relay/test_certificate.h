// A self-signed certificate for 127.0.0.1 and localhost, made with the
// openssl command in a temporary directory for the relay's HTTPS tests.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "child_process.h"

namespace relay_test {

class TestCertificate {
 public:
  TestCertificate();
  bool made() const { return made_; }
  std::filesystem::path certificatePath() const { return dir_.path() / "cert.pem"; }
  std::filesystem::path privateKeyPath() const { return dir_.path() / "key.pem"; }
  // SSL_CERTIFICATE_PATH and SSL_PRIVATE_PATH for the relay's environment.
  std::vector<std::string> environment() const;

 private:
  TempDir dir_;
  bool made_ = false;
};

}  // namespace relay_test
