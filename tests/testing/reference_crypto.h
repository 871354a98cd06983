// The references that the program's cryptography is checked against, from another library than
// the program's own code: OpenSSL's libcrypto where it exists (reference_crypto_openssl.cpp), and
// on Windows the system's BCrypt (reference_crypto_windows.cpp), whose PBKDF2 is the system's, not
// the program's. A call that fails fails the running test.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace upgrade {

// PBKDF2-HMAC-SHA-512 of `password` and `salt`, `key_size` bytes.
std::vector<uint8_t> ReferencePbkdf2Sha512(std::span<const uint8_t> password,
                                           std::span<const uint8_t> salt, uint32_t iterations,
                                           size_t key_size);

std::array<uint8_t, 64> ReferenceSha512(std::span<const uint8_t> data);

std::array<uint8_t, 32> ReferenceHmacSha256(std::span<const uint8_t> key,
                                            std::span<const uint8_t> data);

// The key of a password record: PBKDF2-HMAC-SHA-512 of the password's SHA-512 under the record's
// salt, 64 bytes.
std::vector<uint8_t> ReferencePasswordKey(std::string_view password, std::span<const uint8_t> salt,
                                          uint32_t iterations);

// `n` random bytes, for test inputs.
std::vector<uint8_t> RandomBytes(size_t n);

}  // namespace upgrade
