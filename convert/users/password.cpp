#include "convert/users/password.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cstring>

#include "convert/dry_run.h"
#include "convert/users/user.h"
#include "convert/users/user_file.h"
#include "support/le.h"

namespace upgrade {
namespace {

using Rec = NewUserPasswordRecord;

int OpenSslRandom(unsigned char* buf, int n) {
  return RAND_priv_bytes(buf, n);
}

int OpenSslDerive(const unsigned char* pass, int pass_len, const unsigned char* salt, int salt_len,
                  int iterations, unsigned char* key, int key_len) {
  return PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(pass), pass_len, salt, salt_len,
                           iterations, EVP_sha512(), key_len, key);
}

PasswordCrypto g_crypto{OpenSslRandom, OpenSslDerive};

// A source that never stops giving 255 would keep the draw going for ever; a working one gives
// 32 usable bytes in one or two draws.
constexpr int kMaxSaltDraws = 64;

// Draws the salt: bytes of 255 are dropped and drawn again, so that every byte is uniform over
// 0..254 (a remainder would favour some values).
bool DrawSalt(std::array<uint8_t, Rec::kSaltSize>& salt) {
  size_t have = 0;
  std::array<uint8_t, Rec::kSaltSize> draw{};
  for (int attempt = 0; attempt < kMaxSaltDraws && have < salt.size(); ++attempt) {
    const size_t want = salt.size() - have;
    if (g_crypto.random_bytes(draw.data(), static_cast<int>(want)) != 1) return false;
    for (size_t i = 0; i < want; ++i) {
      if (draw[i] != 255) salt[have++] = draw[i];
    }
  }
  OPENSSL_cleanse(draw.data(), draw.size());
  return have == salt.size();
}

}  // namespace

PasswordCrypto DefaultPasswordCrypto() {
  return {OpenSslRandom, OpenSslDerive};
}

ScopedPasswordCrypto::ScopedPasswordCrypto(PasswordCrypto crypto) : previous_(g_crypto) {
  g_crypto = crypto;
}

ScopedPasswordCrypto::~ScopedPasswordCrypto() {
  g_crypto = previous_;
}

PasswordResult SetUserPW(std::string_view password, std::span<uint8_t, Rec::kSize> record,
                         int32_t iterations) {
  std::array<uint8_t, EVP_MAX_MD_SIZE> digest{};
  unsigned int digest_len = 0;
  if (EVP_Digest(password.data(), password.size(), digest.data(), &digest_len, EVP_sha512(),
                 nullptr) != 1 ||
      digest_len != 64) {
    return PasswordResult::kNoKey;
  }
  std::array<uint8_t, Rec::kSaltSize> salt{};
  if (!DrawSalt(salt)) {
    OPENSSL_cleanse(digest.data(), digest.size());
    return PasswordResult::kNoRandom;
  }
  std::array<uint8_t, Rec::kKeySize> key{};
  const int derived = g_crypto.derive(digest.data(), static_cast<int>(digest_len), salt.data(),
                                      static_cast<int>(salt.size()), iterations, key.data(),
                                      static_cast<int>(key.size()));
  OPENSSL_cleanse(digest.data(), digest.size());
  if (derived != 1) return PasswordResult::kNoKey;

  std::memset(record.data(), 0, record.size());
  record[Rec::kKind] = Rec::kKindHashed;
  PutLEI32(record.data() + Rec::kIterations, iterations);
  std::memcpy(record.data() + Rec::kSalt, salt.data(), salt.size());
  std::memcpy(record.data() + Rec::kKey, key.data(), key.size());
  return PasswordResult::kOk;
}

std::string_view PasswordFailureMessage(PasswordResult result) {
  switch (result) {
    case PasswordResult::kOk:
      break;
    case PasswordResult::kNoRandom:
      return "UNABLE TO DRAW A PASSWORD SALT";
    case PasswordResult::kNoKey:
      return "UNABLE TO HASH A PASSWORD";
  }
  return "UNABLE TO HASH A PASSWORD";
}

namespace {

// One 1.12 record: a carried-over password text becomes a hashed record and is cleared.
int HashOldPassword(const uint8_t* in, uint8_t* out) {
  std::memcpy(out, in, kRecUserSize);
  const StrField old = RecUser::kOldPassword;
  const uint32_t len = std::min<uint32_t>(in[old.offset], old.cap);
  if (len == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(in + old.offset + 1), len);
  const PasswordResult r =
      SetUserPW(text, std::span<uint8_t, Rec::kSize>(out + RecUser::kPassword, Rec::kSize),
                kPasswordIterations);
  if (r != PasswordResult::kOk) return static_cast<int>(r);
  std::memset(out + old.offset, 0, old.size());
  return 0;
}

}  // namespace

bool ConvertUserPasswords(const Installation& inst, unsigned threads) {
  return RewriteUserFile(inst, HashOldPassword, threads);
}

bool Update112UserPW(const Installation& inst) {
  return ConvertUserPasswords(inst, AllCores());
}

namespace {

void PasswordFiles(FileList& list) {
  list.ReplacedThroughNew("users");
}

void CheckPasswords(const Installation& inst, DryRun& dry) {
  if (!dry.converted_users) {
    const uint64_t passwords = dry.UsersWithPassword(RecUser::kOldPassword);
    const int64_t records = dry.ConvertedFile(kUsersFile, kRecUserSize, kUsersNewFile, kRecUserSize,
                                              "No database found");
    if (records > 0) dry.Line("    hashes the passwords of " + Count(passwords, "user", "users"));
    return;
  }
  // The user file as the user conversion of this run leaves it: its records, whole, and the
  // password text of every user who had one, carried over for this stage.
  const DryRun::ConvertedUsers users = *dry.converted_users;
  const std::string path = inst.DataFile(kUsersFile);
  if (users.records == 0 && !dry.LookAt(path).exists) {
    dry.Line("    no " + path + ": nothing to convert (No database found)");
    return;
  }
  dry.Line("    reads " + path + " as the user conversion writes it: " + Records(users.records));
  dry.Line("    writes " + inst.DataFile(kUsersNewFile) + ": " + Records(users.records));
  dry.Line("    hashes the passwords of " + Count(users.passwords, "user", "users"));
  dry.space().Writes(DirectoryOf(path), users.records * kRecUserSize, users.records * kRecUserSize);
}

}  // namespace

const Conversion kPasswordConversion{kUserTitle,     "passwords",     PasswordFiles,
                                     CheckPasswords, Update112UserPW, "users"};

}  // namespace upgrade
