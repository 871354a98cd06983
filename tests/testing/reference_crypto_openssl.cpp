// The references of reference_crypto.h through OpenSSL's libcrypto.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "tests/testing/reference_crypto.h"

namespace upgrade {

// Each function sizes its own zero-filled buffer, has one libcrypto call fill it and returns it by
// value; they share no changing state and need no order of calls. A failed call is recorded by
// EXPECT, which does not stop the function, so the caller still gets a buffer, possibly all zeros.
std::vector<uint8_t> ReferencePbkdf2Sha512(std::span<const uint8_t> password,
                                           std::span<const uint8_t> salt, uint32_t iterations,
                                           size_t key_size) {
  std::vector<uint8_t> key(key_size);
  // OpenSSL takes the length of an empty password from strlen when it has no address.
  static const char kEmpty[1] = {0};
  const char* pass = password.empty() ? kEmpty : reinterpret_cast<const char*>(password.data());
  // The lengths are narrowed to int, so each must stay below 2^31. A key longer than one 64-byte
  // digest takes several blocks: 100 bytes are 64 of the first and 36 of the second.
  EXPECT_EQ(PKCS5_PBKDF2_HMAC(pass, static_cast<int>(password.size()), salt.data(),
                              static_cast<int>(salt.size()), static_cast<int>(iterations),
                              EVP_sha512(), static_cast<int>(key_size), key.data()),
            1);
  return key;
}

std::array<uint8_t, 64> ReferenceSha512(std::span<const uint8_t> data) {
  std::array<uint8_t, 64> digest{};
  unsigned int len = 0;
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), digest.data(), &len, EVP_sha512(), nullptr), 1);
  // `len` starts at 0, so this fails too when the call wrote no digest.
  EXPECT_EQ(len, digest.size());
  return digest;
}

std::array<uint8_t, 32> ReferenceHmacSha256(std::span<const uint8_t> key,
                                            std::span<const uint8_t> data) {
  std::array<uint8_t, 32> mac{};
  unsigned int len = 0;
  // HMAC returns the address of the result, or null on failure, hence the comparison with nullptr
  // rather than 1.
  EXPECT_NE(HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(),
                 mac.data(), &len),
            nullptr);
  EXPECT_EQ(len, mac.size());
  return mac;
}

std::vector<uint8_t> RandomBytes(size_t n) {
  std::vector<uint8_t> out(n);
  if (n > 0) {
    // RAND_bytes can return -1 as well as 0 on failure, so only exactly 1 passes.
    EXPECT_EQ(RAND_bytes(out.data(), static_cast<int>(n)), 1);
  }
  return out;
}

}  // namespace upgrade
