/*
 * Checks HTTP Basic credentials against HMAC-SHA256 digests and limits how often failures are
 * logged. The constructor settles the mode and, when a login is required, digests user and secret
 * under a key drawn for that object. For each request admits decodes the header, splits it into
 * two halves, digests them under the same key and compares. FailedLoginReport stands apart from
 * the check: its caller reports a failure, and its mutex guards the count and the time of the last
 * message.
 */
#include "web/web_login.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "common/library_log.h"

#include <cctype>
#include <string>
#include <random>
#include <vector>

namespace vornix::stub {
namespace {

// Decodes standard base64; false on malformed or oversized input.
bool decodeBase64(const std::string& encoded, std::string& decoded) {
  // Base64 comes in groups of four characters for three bytes, so 8192 characters give at most
  // 6144 bytes and the size fits the int that OpenSSL takes.
  if (encoded.empty() || encoded.size() % 4 != 0 || encoded.size() > 8192) return false;
  std::vector<unsigned char> out(encoded.size() / 4 * 3 + 1);
  const int length = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(encoded.data()),
                                     static_cast<int>(encoded.size()));
  if (length < 0) return false;
  // EVP_DecodeBlock counts the bytes that padding stands for; drop them.
  int padding = 0;
  // For "YTo=" the decoder returns 3; one padding sign leaves the 2 bytes "a:".
  if (encoded.back() == '=') ++padding;
  if (encoded.size() >= 2 && encoded[encoded.size() - 2] == '=') ++padding;
  decoded.assign(reinterpret_cast<const char*>(out.data()), static_cast<size_t>(length - padding));
  OPENSSL_cleanse(out.data(), out.size());
  return true;
}

}  // namespace

WebLoginCheck::WebLoginCheck(WebLogin login) {
  // The key must be filled before digestOf runs below, or the stored digests would not match those
  // made later in admits.
  if (RAND_bytes(digestKey_.data(), static_cast<int>(digestKey_.size())) != 1) {
    std::random_device random;
    for (auto& byte : digestKey_) byte = static_cast<unsigned char>(random());
  }
  if (!login.enabled()) {
    mode_ = Mode::kOpen;
  } else if (login.secret.empty()) {
    // A login that is enabled but has no secret shuts everyone out instead of accepting an empty
    // password.
    mode_ = Mode::kRefuseAll;
  } else {
    mode_ = Mode::kRequired;
    userDigest_ = digestOf(login.user);
    secretDigest_ = digestOf(login.secret);
  }
  OPENSSL_cleanse(login.secret.data(), login.secret.size());
}

WebLoginCheck::Digest WebLoginCheck::digestOf(const std::string& text) const {
  Digest digest{};
  unsigned int length = 0;
  HMAC(EVP_sha256(), digestKey_.data(), static_cast<int>(digestKey_.size()),
       reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data(), &length);
  return digest;
}

bool WebLoginCheck::admits(const std::string& authorizationHeader) const {
  if (mode_ == Mode::kOpen) return true;
  if (mode_ == Mode::kRefuseAll) return false;

  static constexpr char kScheme[] = "basic ";
  constexpr size_t kSchemeLength = sizeof(kScheme) - 1;
  // An absent header arrives as an empty string and ends here, which also keeps the loop below
  // within the text.
  if (authorizationHeader.size() <= kSchemeLength) return false;
  for (size_t i = 0; i < kSchemeLength; ++i) {
    if (std::tolower(static_cast<unsigned char>(authorizationHeader[i])) != kScheme[i]) return false;
  }
  std::string encoded = authorizationHeader.substr(kSchemeLength);
  // With nothing but spaces left, find_first_not_of gives npos, erase empties the string and
  // decodeBase64 refuses it.
  encoded.erase(0, encoded.find_first_not_of(' '));
  while (!encoded.empty() && encoded.back() == ' ') encoded.pop_back();

  std::string credentials;
  if (!decodeBase64(encoded, credentials)) return false;
  // The first colon splits, so a secret may contain colons: "ann:a:b" is user "ann" with secret
  // "a:b".
  const size_t colon = credentials.find(':');
  if (colon == std::string::npos) {
    OPENSSL_cleanse(credentials.data(), credentials.size());
    return false;
  }
  std::string secret = credentials.substr(colon + 1);
  const Digest userGuess = digestOf(credentials.substr(0, colon));
  const Digest secretGuess = digestOf(secret);
  OPENSSL_cleanse(credentials.data(), credentials.size());
  OPENSSL_cleanse(secret.data(), secret.size());
  // Both comparisons always run: which half was wrong does not show in timing.
  const int userDiffers = CRYPTO_memcmp(userGuess.data(), userDigest_.data(), userDigest_.size());
  const int secretDiffers = CRYPTO_memcmp(secretGuess.data(), secretDigest_.data(), secretDigest_.size());
  return (userDiffers | secretDiffers) == 0;
}

void FailedLoginReport::note(const std::string& peer) {
  constexpr std::chrono::seconds kInterval{10};
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mutex_);
  ++unreported_;
  // Failures at 0, 3, 5 and 12 s give two lines: the first at once, the second at 12 s reporting
  // 3. logged_ lets the very first failure through whatever the clock reads.
  if (logged_ && now - lastLog_ < kInterval) return;
  std::string line = "Web login failed for a request from " + peer;
  if (unreported_ > 1) line += " (" + std::to_string(unreported_) + " failed logins since the last message)";
  libraryLog(kWarn, line);
  logged_ = true;
  lastLog_ = now;
  unreported_ = 0;
}

}  // namespace vornix::stub
