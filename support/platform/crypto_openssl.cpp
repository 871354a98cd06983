// The cryptography of support/platform/crypto.h through OpenSSL's libcrypto (3.0 or later).
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>

#include "support/platform/crypto.h"

namespace upgrade {

bool SecureRandom(std::span<uint8_t> out) {
  // OpenSSL counts in int; a larger request is drawn in pieces of the largest it takes.
  for (std::span<uint8_t> left = out; !left.empty();) {
    // The cap keeps the cast to int below from overflowing: a request of 3221225472 bytes is drawn
    // as 2147483647 and then 1073741825.
    const size_t n = std::min<size_t>(left.size(), INT_MAX);
    if (RAND_priv_bytes(left.data(), static_cast<int>(n)) != 1) {
      // Clears all of `out`, not just `left`, so pieces drawn before the failure go too.
      SecureZero(out.data(), out.size());
      return false;
    }
    left = left.subspan(n);
  }
  return true;
}

bool Sha512(std::span<const uint8_t> data, Sha512Digest& digest) {
  unsigned int len = 0;
  // A digest of any length but 64 bytes counts as a failure, even when the call itself succeeds.
  if (EVP_Digest(data.data(), data.size(), digest.data(), &len, EVP_sha512(), nullptr) != 1 ||
      len != digest.size()) {
    SecureZero(digest.data(), digest.size());
    return false;
  }
  return true;
}

struct HmacSha256::State {
  EVP_MAC_CTX* ctx = nullptr;
  bool ok = false;
};

HmacSha256::HmacSha256(std::span<const uint8_t> key) : state_(std::make_unique<State>()) {
  char digest[] = "SHA256";
  // The length 0 has OpenSSL measure the name up to its terminating NUL.
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_end(),
  };
  // The context keeps its own reference to the algorithm.
  EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (hmac != nullptr) state_->ctx = EVP_MAC_CTX_new(hmac);
  EVP_MAC_free(hmac);
  // A failed fetch, context or init leaves `ok` false, which Update and Finish check before they
  // touch `ctx`.
  state_->ok =
      state_->ctx != nullptr && EVP_MAC_init(state_->ctx, key.data(), key.size(), params) == 1;
}

HmacSha256::~HmacSha256() {
  // `ctx` is null here when the constructor got no context; the free accepts that.
  EVP_MAC_CTX_free(state_->ctx);
}

void HmacSha256::Update(std::span<const uint8_t> data) {
  State& s = *state_;
  // One failed piece clears `ok` for good, so later pieces are skipped and Finish returns false.
  if (s.ok && !data.empty()) s.ok = EVP_MAC_update(s.ctx, data.data(), data.size()) == 1;
}

bool HmacSha256::Finish(Mac& mac) {
  State& s = *state_;
  size_t len = 0;
  const bool done =
      s.ok && EVP_MAC_final(s.ctx, mac.data(), &len, mac.size()) == 1 && len == mac.size();
  s.ok = false;  // a second call has nothing left to finish
  if (!done) SecureZero(mac.data(), mac.size());
  return done;
}

void SecureZero(void* data, size_t size) {
  OPENSSL_cleanse(data, size);
}

bool SameBytes(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  // The sizes are compared first because CRYPTO_memcmp reads `a.size()` bytes from both spans.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace upgrade
