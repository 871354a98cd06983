// The password record of the 1.12 user record, its hashed form, and the conversion that turns the
// password text carried over from 1.10 into such a record.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "convert/conversion.h"

namespace upgrade {

// NewUserPasswordRecord, 101 bytes. `Kind` 0 or 1: the password as text from offset 1 (kind 0
// upper-cased), zero-filled, no length byte. Kind 2: a salted, iterated hash.
struct NewUserPasswordRecord {
  static constexpr uint32_t kSize = 101;
  static constexpr uint32_t kKind = 0;        // uint8
  static constexpr uint32_t kText = 1;        // kinds 0 and 1: 100 bytes
  static constexpr uint32_t kIterations = 1;  // kind 2: int32
  static constexpr uint32_t kSalt = 5;        // kind 2: 32 bytes, in the order drawn
  static constexpr uint32_t kKey = 37;        // kind 2: 64 bytes

  static constexpr uint8_t kKindUpperText = 0;
  static constexpr uint8_t kKindText = 1;
  static constexpr uint8_t kKindHashed = 2;

  static constexpr uint32_t kSaltSize = 32;
  static constexpr uint32_t kKeySize = 64;
};

// The iteration count the conversions write.
constexpr int32_t kPasswordIterations = 1000;

enum class PasswordResult {
  kOk,
  kNoRandom,  // the secure random source failed
  kNoKey,     // the digest or the key derivation failed
};

// Builds a kind-2 record in `record`: SHA-512 of the characters of `password` (exactly as they
// stand), a fresh salt of 32 bytes each in 0..254, and PBKDF2-HMAC-SHA-512 of the digest with that
// salt and `iterations`, 64 bytes. On a failure the record is left as it was. Safe to call from
// several threads at once.
PasswordResult SetUserPW(std::string_view password,
                         std::span<uint8_t, NewUserPasswordRecord::kSize> record,
                         int32_t iterations);

// The upper-case message of a failed SetUserPW.
std::string_view PasswordFailureMessage(PasswordResult result);

// users.dat (1.12 records) -> users.new: every non-empty OldPassword becomes a hashed password
// record and is cleared; every other byte is copied. Uses every core.
bool Update112UserPW(const Installation& inst);

// The same on a chosen number of threads; the output does not depend on it.
bool ConvertUserPasswords(const Installation& inst, unsigned threads);

extern const Conversion kPasswordConversion;

// Test seam: the crypto primitives SetUserPW calls. Both return 1 on success, as OpenSSL does.
struct PasswordCrypto {
  int (*random_bytes)(unsigned char* buf, int n);
  int (*derive)(const unsigned char* pass, int pass_len, const unsigned char* salt, int salt_len,
                int iterations, unsigned char* key, int key_len);
};
// The primitives of the program: OpenSSL's private random generator and PKCS5_PBKDF2_HMAC with
// SHA-512.
PasswordCrypto DefaultPasswordCrypto();

// Puts other primitives in place for the lifetime of the object (tests). Not to be changed while
// a conversion runs.
class ScopedPasswordCrypto {
 public:
  explicit ScopedPasswordCrypto(PasswordCrypto crypto);
  ~ScopedPasswordCrypto();
  ScopedPasswordCrypto(const ScopedPasswordCrypto&) = delete;
  ScopedPasswordCrypto& operator=(const ScopedPasswordCrypto&) = delete;

 private:
  PasswordCrypto previous_;
};

}  // namespace upgrade
