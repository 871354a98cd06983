// The references of reference_crypto.h through Windows' BCrypt: the system's one-shot hashes and
// its own PBKDF2.
// clang-format off
#include <windows.h>
#include <bcrypt.h>
// clang-format on

#include <gtest/gtest.h>

#include "tests/testing/reference_crypto.h"

namespace upgrade {
namespace {

// BCrypt takes an empty input from a valid address only.
PUCHAR Bytes(std::span<const uint8_t> bytes) {
  static UCHAR none = 0;
  return bytes.empty() ? &none : const_cast<PUCHAR>(bytes.data());
}

ULONG Size(std::span<const uint8_t> bytes) {
  return static_cast<ULONG>(bytes.size());
}

// Opens `algorithm` (keyed when `hmac`), hashes `data` under `key` in one piece into `out`.
void Hash(LPCWSTR algorithm, bool hmac, std::span<const uint8_t> key, std::span<const uint8_t> data,
          std::span<uint8_t> out) {
  BCRYPT_ALG_HANDLE alg = nullptr;
  ASSERT_GE(
      BCryptOpenAlgorithmProvider(&alg, algorithm, nullptr, hmac ? BCRYPT_ALG_HANDLE_HMAC_FLAG : 0),
      0);
  BCRYPT_HASH_HANDLE hash = nullptr;
  EXPECT_GE(BCryptCreateHash(alg, &hash, nullptr, 0, hmac ? Bytes(key) : nullptr,
                             hmac ? Size(key) : 0, 0),
            0);
  EXPECT_GE(BCryptHashData(hash, Bytes(data), Size(data), 0), 0);
  EXPECT_GE(BCryptFinishHash(hash, out.data(), static_cast<ULONG>(out.size()), 0), 0);
  BCryptDestroyHash(hash);
  BCryptCloseAlgorithmProvider(alg, 0);
}

}  // namespace

std::vector<uint8_t> ReferencePbkdf2Sha512(std::span<const uint8_t> password,
                                           std::span<const uint8_t> salt, uint32_t iterations,
                                           size_t key_size) {
  std::vector<uint8_t> key(key_size);
  BCRYPT_ALG_HANDLE alg = nullptr;
  EXPECT_GE(BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA512_ALGORITHM, nullptr,
                                        BCRYPT_ALG_HANDLE_HMAC_FLAG),
            0);
  // A key of no bytes is no derivation BCrypt makes: there is nothing to compare.
  if (key_size > 0) {
    EXPECT_GE(BCryptDeriveKeyPBKDF2(alg, Bytes(password), Size(password), Bytes(salt), Size(salt),
                                    iterations, key.data(), static_cast<ULONG>(key_size), 0),
              0);
  }
  BCryptCloseAlgorithmProvider(alg, 0);
  return key;
}

std::array<uint8_t, 64> ReferenceSha512(std::span<const uint8_t> data) {
  std::array<uint8_t, 64> digest{};
  Hash(BCRYPT_SHA512_ALGORITHM, false, {}, data, digest);
  return digest;
}

std::array<uint8_t, 32> ReferenceHmacSha256(std::span<const uint8_t> key,
                                            std::span<const uint8_t> data) {
  std::array<uint8_t, 32> mac{};
  Hash(BCRYPT_SHA256_ALGORITHM, true, key, data, mac);
  return mac;
}

std::vector<uint8_t> RandomBytes(size_t n) {
  std::vector<uint8_t> out(n);
  if (n > 0) {
    EXPECT_GE(BCryptGenRandom(nullptr, out.data(), static_cast<ULONG>(n),
                              BCRYPT_USE_SYSTEM_PREFERRED_RNG),
              0);
  }
  return out;
}

}  // namespace upgrade
