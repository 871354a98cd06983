#include "convert/users/password.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <optional>

#include "convert/dry_run.h"
#include "convert/users/user.h"
#include "convert/users/user_file.h"
#include "support/console.h"
#include "support/le.h"
#include "support/pbkdf2.h"
#include "support/platform/crypto.h"

namespace upgrade {
namespace {

using Rec = NewUserPasswordRecord;

int SystemRandom(unsigned char* buf, int n) {
  if (n < 0) return 0;
  return SecureRandom({buf, static_cast<size_t>(n)}) ? 1 : 0;
}

int CoreDerive(const unsigned char* pass, int pass_len, const unsigned char* salt, int salt_len,
               int iterations, unsigned char* key, int key_len) {
  if (pass_len < 0 || salt_len < 0 || iterations < 1 || key_len < 0) return 0;
  const Pbkdf2Job job{{pass, static_cast<size_t>(pass_len)},
                      {salt, static_cast<size_t>(salt_len)},
                      static_cast<uint32_t>(iterations),
                      {key, static_cast<size_t>(key_len)}};
  return Pbkdf2HmacSha512(std::span(&job, 1)) ? 1 : 0;
}

}  // namespace

PasswordCrypto DefaultPasswordCrypto() {
  return {SystemRandom, CoreDerive};
}

namespace {

// Passwords a call derives at once: a few multiples of the widest lane count, on the stack.
constexpr size_t kMaxJobs = 64;

// What a job needs on its way to its record, wiped before the call returns.
struct Derivation {
  Sha512Digest digest;
  std::array<uint8_t, Rec::kSaltSize> salt;
  std::array<uint8_t, Rec::kKeySize> key;
};

// A source that never stops giving 255 would keep the draw going for ever; a working one gives
// the salts of a batch in one or two draws.
constexpr int kMaxSaltDraws = 64;

// Bytes drawn beyond those a batch needs, so that the bytes of 255 dropped are nearly always
// made up within the same draw: 1 in 256 bytes is one.
constexpr size_t WithSpare(size_t need) {
  return need + need / 64 + 16;
}

// Draws the salts of a batch, one call into the random source for all of them where the source
// allows: bytes of 255 are dropped and drawn again, so that every byte is uniform over 0..254 (a
// remainder would favour some values). The salts take the usable bytes in the order drawn.
bool DrawSalts(const PasswordCrypto& crypto, std::span<Derivation> ds) {
  const size_t total = ds.size() * Rec::kSaltSize;
  std::array<uint8_t, WithSpare(kMaxJobs * Rec::kSaltSize)> draw;
  size_t have = 0;
  for (int attempt = 0; attempt < kMaxSaltDraws && have < total; ++attempt) {
    const size_t ask = std::min(draw.size(), WithSpare(total - have));
    if (crypto.random_bytes(draw.data(), static_cast<int>(ask)) != 1) break;
    for (size_t i = 0; i < ask && have < total; ++i) {
      if (draw[i] == 255) continue;
      ds[have / Rec::kSaltSize].salt[have % Rec::kSaltSize] = draw[i];
      ++have;
    }
  }
  SecureZero(draw.data(), draw.size());
  return have == total;
}

PasswordResult Digest(std::string_view password, Derivation& d) {
  const std::span<const uint8_t> text(reinterpret_cast<const uint8_t*>(password.data()),
                                      password.size());
  return Sha512(text, d.digest) ? PasswordResult::kOk : PasswordResult::kNoKey;
}

bool Derive(const PasswordCrypto& crypto, std::span<Derivation> ds, int32_t iterations) {
  if (crypto.derive != CoreDerive) {
    for (Derivation& d : ds) {
      if (crypto.derive(d.digest.data(), static_cast<int>(d.digest.size()), d.salt.data(),
                        static_cast<int>(d.salt.size()), iterations, d.key.data(),
                        static_cast<int>(d.key.size())) != 1) {
        return false;
      }
    }
    return true;
  }
  if (iterations < 1) return false;
  std::array<Pbkdf2Job, kMaxJobs> jobs;
  for (size_t i = 0; i < ds.size(); ++i) {
    jobs[i] = {ds[i].digest, ds[i].salt, static_cast<uint32_t>(iterations), ds[i].key};
  }
  return Pbkdf2HmacSha512(std::span(jobs.data(), ds.size()));
}

PasswordResult SetSome(const PasswordCrypto& crypto, std::span<const PasswordJob> jobs,
                       int32_t iterations) {
  std::array<Derivation, kMaxJobs> ds;
  const std::span<Derivation> used(ds.data(), jobs.size());
  PasswordResult result = PasswordResult::kOk;
  for (size_t i = 0; i < jobs.size() && result == PasswordResult::kOk; ++i) {
    result = Digest(jobs[i].password, used[i]);
  }
  if (result == PasswordResult::kOk && !DrawSalts(crypto, used)) result = PasswordResult::kNoRandom;
  if (result == PasswordResult::kOk && !Derive(crypto, used, iterations))
    result = PasswordResult::kNoKey;
  if (result == PasswordResult::kOk) {
    for (size_t i = 0; i < jobs.size(); ++i) {
      const std::span<uint8_t, Rec::kSize> record = jobs[i].record;
      std::memset(record.data(), 0, record.size());
      record[Rec::kKind] = Rec::kKindHashed;
      PutLEI32(record.data() + Rec::kIterations, iterations);
      std::memcpy(record.data() + Rec::kSalt, used[i].salt.data(), Rec::kSaltSize);
      std::memcpy(record.data() + Rec::kKey, used[i].key.data(), Rec::kKeySize);
    }
  }
  SecureZero(used.data(), used.size_bytes());
  return result;
}

}  // namespace

PasswordResult SetUserPWs(const PasswordCrypto& crypto, std::span<const PasswordJob> jobs,
                          int32_t iterations) {
  // Larger batches go through in pieces: a piece that fails leaves the records of the pieces
  // before it set, so every record is derived before any is written.
  if (jobs.size() <= kMaxJobs) return SetSome(crypto, jobs, iterations);
  std::vector<std::array<uint8_t, Rec::kSize>> records(jobs.size());
  std::vector<PasswordJob> staged;
  staged.reserve(jobs.size());
  for (size_t i = 0; i < jobs.size(); ++i) staged.push_back({jobs[i].password, records[i]});
  for (size_t at = 0; at < staged.size(); at += kMaxJobs) {
    const size_t n = std::min(kMaxJobs, staged.size() - at);
    if (const PasswordResult r = SetSome(crypto, std::span(staged).subspan(at, n), iterations);
        r != PasswordResult::kOk) {
      SecureZero(records.data(), records.size() * Rec::kSize);
      return r;
    }
  }
  for (size_t i = 0; i < jobs.size(); ++i) {
    std::memcpy(jobs[i].record.data(), records[i].data(), Rec::kSize);
  }
  return PasswordResult::kOk;
}

PasswordResult SetUserPWs(RunContext& run, std::span<const PasswordJob> jobs, int32_t iterations) {
  const PasswordResult r = SetUserPWs(run.crypto(), jobs, iterations);
  if (r == PasswordResult::kOk) run.CountHashed(jobs.size());
  return r;
}

PasswordResult SetUserPW(const PasswordCrypto& crypto, std::string_view password,
                         std::span<uint8_t, Rec::kSize> record, int32_t iterations) {
  const PasswordJob job{password, record};
  return SetUserPWs(crypto, std::span(&job, 1), iterations);
}

size_t PasswordBatch() {
  return 2 * Pbkdf2Lanes(Pbkdf2Fastest());
}

BuiltUserFile::~BuiltUserFile() {
  SecureZero(key_.data(), key_.size());
}

bool BuiltUserFile::Matches(KeyedDigest& digest) const {
  const std::optional<KeyedDigest::Mac> mac = digest.Finish();
  return mac.has_value() && digest.bytes() == bytes_ && SameMac(*mac, mac_);
}

bool StillBuilt(FileSystem& fs, const BuiltUserFile& built, const std::string& path) {
  RecordReader in(fs, kRecUserSize);
  if (!in.Open(path).ok()) return false;
  KeyedDigest digest(built.key());
  in.Tap(&digest);
  while (in.Next() != nullptr) {
  }
  in.Close();
  return !in.failed() && in.trailing_bytes() == 0 && built.Matches(digest);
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

// The records of a batch, 1.12 layout: a carried-over password text becomes a hashed record and
// is cleared. With `kept` (the file is the one the user conversion of this run wrote), a hashed
// record beside the text is the one derived from it in this run: it stays, and is counted.
int HashOldPasswords(RunContext& run, std::atomic<uint64_t>* kept, const uint8_t* in, uint8_t* out,
                     size_t count) {
  std::memcpy(out, in, count * kRecUserSize);
  const StrField old = RecUser::kOldPassword;
  std::vector<PasswordJob> jobs;
  jobs.reserve(count);
  uint64_t kept_here = 0;
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* rec = in + i * kRecUserSize;
    const uint32_t len = std::min<uint32_t>(rec[old.offset], old.cap);
    if (len == 0) continue;
    uint8_t* to = out + i * kRecUserSize;
    if (kept != nullptr && rec[RecUser::kPassword + Rec::kKind] == Rec::kKindHashed) {
      ++kept_here;
      continue;
    }
    const std::string_view text(reinterpret_cast<const char*>(rec + old.offset + 1), len);
    jobs.push_back({text, std::span<uint8_t, Rec::kSize>(to + RecUser::kPassword, Rec::kSize)});
  }
  if (const PasswordResult r = SetUserPWs(run, jobs, kPasswordIterations);
      r != PasswordResult::kOk) {
    return static_cast<int>(r);
  }
  for (size_t i = 0; i < count; ++i) {
    uint8_t* to = out + i * kRecUserSize;
    if (to[old.offset] != 0) std::memset(to + old.offset, 0, old.size());
  }
  if (kept != nullptr) *kept += kept_here;
  return 0;
}

}  // namespace

bool ConvertUserPasswords(const Installation& inst, RunContext& run, unsigned threads) {
  // Whatever this stage does, what the user conversion noted belongs to the user file it reads
  // now only.
  const std::shared_ptr<const BuiltUserFile> built = run.built_users();
  run.ForgetBuiltUsers();
  const BatchTransform hash_all = [&run](uint64_t, const uint8_t* in, uint8_t* out, size_t count) {
    return HashOldPasswords(run, nullptr, in, out, count);
  };
  if (built == nullptr || !StillBuilt(inst.fs(), *built, inst.DataFile(kUsersFile))) {
    return RewriteUserFile(inst, run, hash_all, threads);
  }
  // The records are kept on the strength of the read above; the pass checks that it read the
  // same bytes, and if it did not (the file changed in between), none of what it wrote is used.
  std::atomic<uint64_t> kept{0};
  KeyedDigest read(built->key());
  bool changed = false;
  UserFilePass pass;
  pass.read = &read;
  pass.accept = [&](const RecordReader& in) {
    changed = in.trailing_bytes() != 0 || !built->Matches(read) || kept != built->passwords();
    return !changed;
  };
  pass.again = hash_all;
  const bool ok = RewriteUserFile(
      inst, run,
      [&](uint64_t, const uint8_t* in, uint8_t* out, size_t count) {
        return HashOldPasswords(run, &kept, in, out, count);
      },
      threads, pass);
  // Said only of a conversion that went through: a failed one says why, and its stage is put back.
  if (changed && ok) {
    run.TellProblem(
        inst.DataFile(kUsersFile) +
        " changed while its passwords were converted: it was converted again from the start, "
        "every password hashed from its text");
  }
  return ok;
}

bool Update112UserPW(const Installation& inst, RunContext& run) {
  return ConvertUserPasswords(inst, run, AllCores());
}

namespace {

void CheckPasswords(const Installation& inst, DryRun& dry) {
  const std::string path = inst.DataFile(kUsersFile);
  const Written* users = dry.WrittenFile(path);
  const std::optional<uint64_t> built =
      users != nullptr ? users->Told(kBuiltPasswords) : std::nullopt;
  if (!built) {
    uint64_t passwords = 0;
    CheckHashingPass(dry, RecUser::kOldPassword, kRecUserSize, &passwords);
    return;
  }
  // The user file as the user conversion of this run leaves it: its records, whole, and the
  // password text of every user who had one, carried over for this stage.
  const uint64_t records = users->size / kRecUserSize;
  dry.Line("    reads " + path + " as the user conversion writes it: " + Records(records));
  dry.Line("    writes " + inst.DataFile(kUsersNewFile) + ": " + Records(records));
  // Every password text in that file is one the user conversion has just hashed into the record
  // beside it: the record is kept, and nothing is hashed again.
  dry.Line("    keeps the password records the user conversion built for " +
           Count(*built, "user", "users") + ": hashes none again");
  dry.space().Writes(DirectoryOf(path), records * kRecUserSize, users->size);
  dry.Writes(inst.DataFile(kUsersNewFile), records, kRecUserSize);
}

}  // namespace

const Conversion kPasswordConversion{kUserTitle,     "passwords",     nullptr,
                                     CheckPasswords, Update112UserPW, "users"};

}  // namespace upgrade
