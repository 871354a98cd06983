// The password record of the 1.12 user record, its hashed form, and the conversion that turns the
// password text carried over from 1.10 into such a record.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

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

// One password of a batch and the record it becomes.
struct PasswordJob {
  std::string_view password;
  std::span<uint8_t, NewUserPasswordRecord::kSize> record;
};

// SetUserPW for every job, the derivations side by side in the processor's vector lanes. On a
// failure no record is changed. Safe to call from several threads at once.
PasswordResult SetUserPWs(std::span<const PasswordJob> jobs, int32_t iterations);

// The records a batch of the user conversions holds: enough to fill the vector lanes twice, so
// that users without a password leave few lanes idle, and few enough that the batches in flight
// stay small.
size_t PasswordBatch();

// The password records the user conversion built in this run, by record number (from 0), so that
// the password stage that follows in the same run keeps them rather than deriving each again.
// Nothing here is read from disk: each entry is a digest, keyed with a secret drawn for this run
// alone, of the record's password record and OldPassword as the user conversion wrote them. A
// record matches only if both are exactly those bytes, which no one without the key can forge:
// its salt was then drawn in this run and its key derived from the text in OldPassword.
class BuiltPasswords {
 public:
  // Null when the secure random source gives no key: every password is then derived again.
  static std::shared_ptr<BuiltPasswords> Start();

  // User record `number` (1.12 layout) was written as `user`. Safe from several threads.
  void Note(uint64_t number, const uint8_t* user);
  // Whether user record `number` holds exactly the password record and OldPassword noted.
  bool Built(uint64_t number, const uint8_t* user) const;
  uint64_t count() const;

 private:
  using Tag = std::array<uint8_t, 16>;
  Tag TagOf(uint64_t number, const uint8_t* user) const;

  std::array<uint8_t, 32> key_{};
  mutable std::mutex mu_;
  std::vector<Tag> tags_;
  std::vector<bool> noted_;
  uint64_t count_ = 0;
};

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
// The primitives of the program: OpenSSL's private random generator and the program's
// PBKDF2-HMAC-SHA-512 (support/pbkdf2.h, the same bytes as PKCS5_PBKDF2_HMAC with SHA-512). With
// this derivation in place, batches run through the vector lanes; any other is called once per
// password.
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
