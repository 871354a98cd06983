// The password record of the 1.12 user record, its hashed form, and the conversion that turns the
// password text carried over from 1.10 into such a record.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "convert/conversion.h"
#include "support/keyed_digest.h"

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
// stand), a fresh salt of 32 bytes each in 0..254 drawn from `crypto`, and PBKDF2-HMAC-SHA-512 of
// the digest with that salt and `iterations`, 64 bytes, derived by `crypto`. On a failure the
// record is left as it was. Safe to call from several threads at once.
PasswordResult SetUserPW(const PasswordCrypto& crypto, std::string_view password,
                         std::span<uint8_t, NewUserPasswordRecord::kSize> record,
                         int32_t iterations);

// One password of a batch and the record it becomes.
struct PasswordJob {
  std::string_view password;
  std::span<uint8_t, NewUserPasswordRecord::kSize> record;
};

// SetUserPW for every job, the derivations side by side in the processor's vector lanes. On a
// failure no record is changed. Safe to call from several threads at once.
PasswordResult SetUserPWs(const PasswordCrypto& crypto, std::span<const PasswordJob> jobs,
                          int32_t iterations);
// The same with the crypto of `run`, the records derived counted in it (CountHashed).
PasswordResult SetUserPWs(RunContext& run, std::span<const PasswordJob> jobs, int32_t iterations);

// The records a batch of the user conversions holds: enough to fill the vector lanes twice, so
// that users without a password leave few lanes idle, and few enough that the batches in flight
// stay small.
size_t PasswordBatch();

// users.new as the user conversion of this run wrote it, kept in memory only, so that the password
// stage that follows in the same run keeps the password records that conversion built rather
// than deriving each again. It holds a keyed digest of the whole file, in file order, and its
// size, under a key drawn for this conversion alone: a users.dat with that digest and size is,
// byte for byte, the file the conversion wrote, which no one without the key can forge, so every
// password record beside a text in OldPassword was derived from that very text in this run, with
// a salt drawn in this run. The same few bytes whatever the number of users.
class BuiltUserFile {
 public:
  BuiltUserFile(const KeyedDigest::Key& key, const KeyedDigest::Mac& mac, uint64_t bytes,
                uint64_t passwords)
      : key_(key), mac_(mac), bytes_(bytes), passwords_(passwords) {}
  ~BuiltUserFile();
  BuiltUserFile(const BuiltUserFile&) = delete;
  BuiltUserFile& operator=(const BuiltUserFile&) = delete;

  const KeyedDigest::Key& key() const { return key_; }
  // Whether `digest`, keyed with key(), saw exactly the bytes of the file written.
  bool Matches(KeyedDigest& digest) const;
  // The records whose password record was derived from the text left in OldPassword.
  uint64_t passwords() const { return passwords_; }

 private:
  KeyedDigest::Key key_;
  KeyedDigest::Mac mac_;
  uint64_t bytes_;
  uint64_t passwords_;
};

// Whether the file at `path` is still, byte for byte, the one `built` describes: one sequential
// read through `fs`. False when it cannot be read.
bool StillBuilt(FileSystem& fs, const BuiltUserFile& built, const std::string& path);

// The upper-case message of a failed SetUserPW.
std::string_view PasswordFailureMessage(PasswordResult result);

// users.dat (1.12 records) -> users.new: every non-empty OldPassword becomes a hashed password
// record and is cleared; every other byte is copied. Uses every core.
bool Update112UserPW(const Installation& inst, RunContext& run);

// The same on a chosen number of threads; the output does not depend on it.
bool ConvertUserPasswords(const Installation& inst, RunContext& run, unsigned threads);

extern const Conversion kPasswordConversion;

// The primitives of the program: the system's secure random source (support/platform/crypto.h)
// and the program's PBKDF2-HMAC-SHA-512 (support/pbkdf2.h, the same bytes as PKCS5_PBKDF2_HMAC
// with SHA-512). With this derivation in place, batches run through the vector lanes; any other is
// called once per password.
PasswordCrypto DefaultPasswordCrypto();

}  // namespace upgrade
