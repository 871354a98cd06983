#include "convert/users/user.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "convert/dry_run.h"
#include "convert/users/user110.h"
#include "convert/users/user_file.h"
#include "support/dates.h"
#include "support/le.h"
#include "support/platform/crypto.h"

namespace upgrade {
namespace {

// Entry k (from 0) of a run of equal fields.
constexpr Move StrEntry(uint32_t from, uint32_t to, uint32_t cap, uint32_t k) {
  return Str(from + (cap + 1) * k, to + (cap + 1) * k, cap);
}

// 1.10 -> 1.12, in the order of the 1.10 record. Not in the table: the password record at 8,
// the date strings at 923 and 933, the DOS date-times at 1044 and 1048 (computed below), and the
// stretches 1088, 1092, 1142, 1147 and 1153 to the end, which are not carried over.
constexpr Move kUserMoves[] = {
    Raw(0, 0, 4),  // PermIdx
    Raw(4, 4, 4),
    Str(8, 109, 30),
    Str(39, 140, 30),
    Str(70, 1412, 15),  // Password -> OldPassword
    Str(86, 171, 30),
    Str(117, 202, 25),
    Str(143, 228, 9),
    Str(153, 238, 15),
    Str(169, 254, 15),
    Raw(185, 270, 4),
    Raw(189, 274, 1),
    Str(190, 275, 60),
    // 10 x str 60, entry by entry
    StrEntry(251, 336, 60, 0),
    StrEntry(251, 336, 60, 1),
    StrEntry(251, 336, 60, 2),
    StrEntry(251, 336, 60, 3),
    StrEntry(251, 336, 60, 4),
    StrEntry(251, 336, 60, 5),
    StrEntry(251, 336, 60, 6),
    StrEntry(251, 336, 60, 7),
    StrEntry(251, 336, 60, 8),
    StrEntry(251, 336, 60, 9),
    Str(861, 946, 30),
    Str(892, 977, 20),
    Raw(913, 998, 4),
    Raw(917, 1002, 4),
    Raw(921, 1006, 2),
    Raw(932, 1012, 1),
    Str(942, 1017, 20),
    Str(963, 1038, 4),
    Raw(968, 1043, 4),  // 4 x 8-bit
    Str(972, 20, 1047, 45),
    Str(993, 50, 1093, 80),
    Raw(1052, 1243, 4),
    Raw(1056, 1247, 6),   // 3 x 16-bit
    Raw(1062, 1253, 24),  // 6 x 32-bit
    Raw(1086, 1277, 2),
    Raw(1090, 1279, 2),
    Raw(1100, 1281, 8),   // 4 x 16-bit
    Raw(1108, 1289, 20),  // 20 x 8-bit
    Raw(1128, 1388, 3),   // 3 x 8-bit
    Raw(1131, 1391, 4),
    Raw(1135, 1395, 7),  // 7 x 8-bit
    Raw(1146, 1402, 1),
    Raw(1148, 1403, 1),
    Raw(1149, 1404, 4),
};
static_assert(MovesFit(kUserMoves, kRecUser110Size, kRecUserSize));

struct DateMove {
  StrField from;
  uint32_t to;
};
constexpr DateMove kDateStrings[] = {
    {RecUser110::kDate1, RecUser::kJulian1},
    {RecUser110::kDate2, RecUser::kJulian2},
};

struct DosMove {
  uint32_t from;
  uint32_t to;
};
constexpr DosMove kDosTimes[] = {
    {RecUser110::kDosTime1, RecUser::kUnixTime1},
    {RecUser110::kDosTime2, RecUser::kUnixTime2},
};

// A date the calendar check refuses is stored as 0.
int32_t JulianOrZero(ConstBytes old, StrField field) {
  const std::string date = GetStr(old, field);
  return DateValid(date) ? DateStr2Julian(date) : 0;
}

// Every field but the password record, which stays 101 zero bytes here.
void ConvertUser(const uint8_t* in, uint8_t* out) {
  const ConstBytes old(in, kRecUser110Size);
  ApplyMoves(kUserMoves, old, Bytes(out, kRecUserSize));
  for (const DateMove& d : kDateStrings) PutLEI32(out + d.to, JulianOrZero(old, d.from));
  for (const DosMove& d : kDosTimes) PutLEI32(out + d.to, DateDos2Unix(GetLEI32(in + d.from)));
  PutLE32(out + RecUser::kZeroed1408, 0);
}

// A batch of records; the passwords of the batch are derived together and counted in
// `hashed_users`.
int ConvertUsers(RunContext& run, std::atomic<uint64_t>& hashed_users, const uint8_t* in,
                 uint8_t* out, size_t count) {
  std::vector<std::string> passwords(count);
  std::vector<PasswordJob> jobs;
  jobs.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* from = in + i * kRecUser110Size;
    uint8_t* to = out + i * kRecUserSize;
    ConvertUser(from, to);
    passwords[i] = GetStr(ConstBytes(from, kRecUser110Size), RecUser110::kPassword);
    if (passwords[i].empty()) continue;
    jobs.push_back({passwords[i], std::span<uint8_t, NewUserPasswordRecord::kSize>(
                                      to + RecUser::kPassword, NewUserPasswordRecord::kSize)});
  }
  const PasswordResult r = SetUserPWs(run, jobs, kPasswordIterations);
  for (std::string& p : passwords) SecureZero(p.data(), p.size());
  if (r != PasswordResult::kOk) return static_cast<int>(r);
  hashed_users += jobs.size();
  return 0;
}

}  // namespace

bool GetUserByRec110(const Installation& inst, int32_t number, RecUser110& user) {
  if (number < 1) return false;
  RecordFile file(inst.fs(), inst.DataFile(kUsersFile));
  if (!ioReset(file, kRecUser110Size, kShared)) return false;
  RecUser110 read;
  const bool ok = ioSeek(file, number - 1) && ioRead(file, read.bytes.data());
  ioClose(file);
  if (ok) user = read;
  return ok;
}

bool ConvertUserBase(const Installation& inst, RunContext& run, unsigned threads) {
  run.ForgetBuiltUsers();
  std::atomic<uint64_t> passwords{0};
  const BatchTransform convert = [&](uint64_t, const uint8_t* in, uint8_t* out, size_t count) {
    return ConvertUsers(run, passwords, in, out, count);
  };
  // No key: the password stage derives every password again.
  std::optional<KeyedDigest::Key> key = KeyedDigest::DrawKey();
  if (!key) return RewriteUserFile(inst, run, convert, threads);
  KeyedDigest written(*key);
  UserFilePass pass;
  pass.written = &written;
  const bool ok = RewriteUserFile(inst, run, convert, threads, pass);
  // Kept for the password stage of this run only if users.new is complete; the driver forgets
  // it again if the stage is put back.
  if (ok && pass.converted) {
    if (const std::optional<KeyedDigest::Mac> mac = written.Finish()) {
      run.KeepBuiltUsers(
          std::make_shared<const BuiltUserFile>(*key, *mac, written.bytes(), passwords.load()));
    }
  }
  SecureZero(key->data(), key->size());
  return ok;
}

bool Update112UserBase(const Installation& inst, RunContext& run) {
  return ConvertUserBase(inst, run, AllCores());
}

namespace {

// The password conversion of the same run keeps the password records built here.
void CheckUsers(const Installation& inst, DryRun& dry) {
  uint64_t passwords = 0;
  CheckHashingPass(dry, RecUser110::kPassword, kRecUser110Size, &passwords);
  dry.Tell(inst.DataFile(kUsersNewFile), kBuiltPasswords, passwords);
}

}  // namespace

const Conversion kUserBaseConversion{kUserTitle, "users",           nullptr,
                                     CheckUsers, Update112UserBase, "users"};

}  // namespace upgrade
