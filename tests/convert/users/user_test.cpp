// The conversion of users.dat from the 1.10 to the 1.12 layout, and reading 1.10 records by
// number.
#include "convert/users/user.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "convert/users/password.h"
#include "convert/users/user110.h"
#include "support/console.h"
#include "support/le.h"
#include "tests/convert/users/user_files.h"
#include "tests/testing/expected_record.h"
#include "tests/testing/fault_file_system.h"
#include "tests/testing/fault_loop.h"

namespace upgrade {
namespace {

using testing::ByteVec;
using testing::Carry;
using testing::Exists;
using testing::ExpectedKey;
using testing::ExpectedRecord;
using testing::FaultLoop;
using testing::FaultRun;
using testing::FirstDifference;
using testing::Join;
using testing::Le32;
using testing::PatternedUser;
using testing::PutString;
using testing::ReadFile;
using testing::RecordOf;
using testing::Slice;
using testing::WriteFile;

// The console text before the outcome.
constexpr const char* kTitle = "Updating User records to 1.12 : ";

// The carried fields of the record tables, as (old offset, new offset, bytes) for raw stretches
// and (old offset, new offset, old capacity, new capacity) for strings.
constexpr Carry kCarries[] = {
    {0, 0, 4},          {4, 4, 4},           {185, 270, 4},       {189, 274, 1},
    {913, 998, 4},      {917, 1002, 4},      {921, 1006, 2},      {932, 1012, 1},
    {968, 1043, 4},     {1052, 1243, 4},     {1056, 1247, 6},     {1062, 1253, 24},
    {1086, 1277, 2},    {1090, 1279, 2},     {1100, 1281, 8},     {1108, 1289, 20},
    {1128, 1388, 3},    {1131, 1391, 4},     {1135, 1395, 7},     {1146, 1402, 1},
    {1148, 1403, 1},    {1149, 1404, 4},     {8, 109, 30, 30},    {39, 140, 30, 30},
    {70, 1412, 15, 15}, {86, 171, 30, 30},   {117, 202, 25, 25},  {143, 228, 9, 9},
    {153, 238, 15, 15}, {169, 254, 15, 15},  {190, 275, 60, 60},  {251, 336, 60, 60},
    {312, 397, 60, 60}, {373, 458, 60, 60},  {434, 519, 60, 60},  {495, 580, 60, 60},
    {556, 641, 60, 60}, {617, 702, 60, 60},  {678, 763, 60, 60},  {739, 824, 60, 60},
    {800, 885, 60, 60}, {861, 946, 30, 30},  {892, 977, 20, 20},  {942, 1017, 20, 20},
    {963, 1038, 4, 4},  {972, 1047, 20, 45}, {993, 1093, 50, 80},
};

// Runs ConvertUserBase on the users.dat a test has written. The conversion writes users.new beside
// it, so tests can compare the old file with the new one afterwards.
class UserBase : public testing::UserFilesTest {
 protected:
  bool Convert(unsigned threads = 4) { return Convert(SystemFs(), threads); }
  // A conversion whose every file access goes through `fs`, its passwords hashed by `crypto`.
  bool Convert(FileSystem& fs, unsigned threads = 4,
               PasswordCrypto crypto = DefaultPasswordCrypto()) {
    // Drops the text of an earlier run, as tests compare out_ as a whole.
    out_.clear();
    Console console(&out_, nullptr);
    RunContext run(console, crypto);
    return ConvertUserBase(Inst(fs), run, threads);
  }
  ByteVec New() { return ReadFile(Data("users.new")); }
};

// Every byte of the new record, for old records whose strings all have one length byte: the
// carried fields at their new offsets, the computed ones, and zero everywhere else.
TEST_F(UserBase, EveryByteOfTheNewRecord) {
  // A few characters with other bytes behind them; every string full; every length byte past
  // its field's capacity.
  constexpr int kFull = -1;
  // kFull is no length itself; it is replaced below by the capacity of each string, for example 30
  // for the one at offset 8. A length of 255 must be cut to the capacity.
  for (int length : {3, kFull, 255}) {
    ByteVec old = PatternedUser(static_cast<uint32_t>(length));
    for (const Carry& c : kCarries) {
      // A raw stretch has no second capacity and no length byte, so its pattern stays.
      if (c.to_cap == 0) continue;
      old[c.from] = static_cast<uint8_t>(length == kFull ? static_cast<int>(c.size) : length);
    }
    old[70] = 0;  // no password: its record is the subject of other tests
    // These dates sit in strings at 923 and 933 that are not in the table: they are computed into
    // day numbers, not carried.
    PutString(old, 923, "07/04/76");
    PutString(old, 933, "02/30/99");
    // The numbers at 1044 and 1048 are computed too. Neither expected value is 0 although one old
    // number is, so a zero is not simply passed through.
    PutLE32(old.data() + 1044, 0);
    PutLE32(old.data() + 1048, 0x3CCF6DAF);
    WriteFile(Data("users.dat"), old);
    ASSERT_TRUE(Convert());
    EXPECT_EQ(out_, std::string(kTitle) + "Success\n");

    // Only the carried fields and these four computed values may be non-zero. The pattern sets the
    // high bit of each old byte it fills, so one copied by mistake shows up in a place that should
    // be zero.
    const ByteVec expected = ExpectedRecord(old, testing::kUserSize, kCarries,
                                            {{1008, Le32(2442964)},
                                             {1013, Le32(2451240)},
                                             {1235, Le32(312768000)},
                                             {1239, Le32(1276609530)}});

    // The helper returns an empty text for equal records, so a failure names the difference
    // instead of printing 1536 bytes.
    EXPECT_EQ(FirstDifference(New(), expected), "") << "length " << length;
  }
}

TEST_F(UserBase, DatesBecomeDayNumbersOrZero) {
  struct Case {
    const char* date;
    int32_t julian;
  };
  // Month 13, day 0 and an empty text give 0. A day past the end of its month is counted on
  // instead: 02/30/99 becomes 2451240, the day number of 2 March 1999.
  const Case cases[] = {
      {"07/04/76", 2442964}, {"00/00/00", 0}, {"", 0},
      {"13/13/13", 0},       {"12/00/99", 0}, {"02/30/99", 2451240},
  };
  std::vector<ByteVec> users;
  for (size_t i = 0; i < std::size(cases); ++i) {
    ByteVec u = PatternedUser(static_cast<uint32_t>(i));
    u[70] = 0;
    // The same dates at both places, in opposite orders.
    PutString(u, 923, cases[i].date);
    // Record 0 has 07/04/76 at 923 and 02/30/99 at 933, so a conversion that mixed up the two
    // fields would be noticed.
    PutString(u, 933, cases[std::size(cases) - 1 - i].date);
    users.push_back(u);
  }
  WriteFile(Data("users.dat"), Join(users));
  ASSERT_TRUE(Convert());
  const ByteVec got = New();
  for (size_t i = 0; i < std::size(cases); ++i) {
    const ByteVec rec = RecordOf(got, i);
    // The date from 923 arrives at 1008 and the one from 933 at 1013.
    EXPECT_EQ(GetLEI32(rec.data() + 1008), cases[i].julian) << cases[i].date;
    EXPECT_EQ(GetLEI32(rec.data() + 1013), cases[std::size(cases) - 1 - i].julian)
        << cases[std::size(cases) - 1 - i].date;
  }
}

// The three users are one with a password, one without and one with the same password as the
// first.
TEST_F(UserBase, PasswordBecomesAHashedRecord) {
  ByteVec with = PatternedUser(1);
  PutString(with, 70, "Secret");
  ByteVec without = PatternedUser(2);
  without[70] = 0;
  ByteVec same = PatternedUser(3);
  PutString(same, 70, "Secret");
  WriteFile(Data("users.dat"), Join({with, without, same}));
  ASSERT_TRUE(Convert());
  const ByteVec got = New();
  ASSERT_EQ(got.size(), 3 * testing::kUserSize);

  const ByteVec rec = RecordOf(got, 0);
  EXPECT_EQ(rec[8], 2);
  EXPECT_EQ(Slice(rec, 9, 4), (ByteVec{0xE8, 0x03, 0x00, 0x00}));
  const ByteVec salt = Slice(rec, 13, 32);
  // No salt byte may be 255; the source's 255s are dropped when the salt is made.
  EXPECT_EQ(std::count(salt.begin(), salt.end(), 255), 0);
  EXPECT_EQ(Slice(rec, 45, 64), ExpectedKey("Secret", salt.data()));
  // The password is hashed in the case it was typed in; neither the upper-case nor the lower-case
  // form may match.
  EXPECT_NE(Slice(rec, 45, 64), ExpectedKey("SECRET", salt.data()));
  EXPECT_NE(Slice(rec, 45, 64), ExpectedKey("secret", salt.data()));
  // The text stays beside it until the password conversion.
  ByteVec old_password(16, 0);
  // Length 6, the six letters, and zeros in the nine unused places.
  old_password[0] = 6;
  std::memcpy(old_password.data() + 1, "Secret", 6);
  EXPECT_EQ(Slice(rec, 1412, 16), old_password);

  const ByteVec none = RecordOf(got, 1);
  // Without a password the 101 bytes of the record are zero; no salt is stored for an empty text.
  EXPECT_EQ(Slice(none, 8, 101), ByteVec(101, 0));
  EXPECT_EQ(Slice(none, 1412, 16), ByteVec(16, 0));

  const ByteVec twin = RecordOf(got, 2);
  // The same text under another salt, so the two users' records differ.
  EXPECT_NE(Slice(twin, 13, 32), salt);
  EXPECT_EQ(Slice(twin, 45, 64), ExpectedKey("Secret", twin.data() + 13));
}

// The file keeps its records, in order; a trailing piece shorter than a record is no user.
TEST_F(UserBase, OneNewRecordPerOldRecord) {
  struct Case {
    size_t users;
    size_t trailing;
  };
  // The last case is one byte short of a record: still no user, so the result is an empty
  // users.new and "Success".
  for (const Case c : {Case{0, 0}, Case{3, 0}, Case{3, 100}, Case{0, 1535}}) {
    std::vector<ByteVec> users;
    for (size_t i = 0; i < c.users; ++i) {
      ByteVec u = PatternedUser(static_cast<uint32_t>(i));
      u[70] = 0;
      // The first four bytes are carried unchanged, so this number shows below which old record a
      // new one came from.
      PutLE32(u.data(), static_cast<uint32_t>(1000 + i));
      users.push_back(u);
    }
    ByteVec file = Join(users);
    file.resize(file.size() + c.trailing, 0x41);
    WriteFile(Data("users.dat"), file);
    ASSERT_TRUE(Convert());
    EXPECT_EQ(out_, std::string(kTitle) + "Success\n");
    const ByteVec got = New();
    ASSERT_EQ(got.size(), c.users * testing::kUserSize);
    for (size_t i = 0; i < c.users; ++i) {
      EXPECT_EQ(GetLE32(got.data() + i * testing::kUserSize), 1000 + i);
    }
    // The source keeps its trailing piece; only the new file leaves it out.
    EXPECT_EQ(ReadFile(Data("users.dat")), file);
  }
}

// Having nothing to convert is not a failure: the result is true, with a message of its own.
TEST_F(UserBase, NoUserFile) {
  EXPECT_TRUE(Convert());
  EXPECT_EQ(out_, std::string(kTitle) + "No database found\n");
  EXPECT_FALSE(Exists(Data("users.new")));
}

// One thread or many: the same records in the same order, each with its own password.
TEST_F(UserBase, ThreadCountDoesNotChangeTheOutput) {
  std::vector<ByteVec> users;
  for (size_t i = 0; i < 150; ++i) {
    ByteVec u = PatternedUser(static_cast<uint32_t>(i));
    // The pattern repeats after 128 seeds, so without this number records such as 0 and 128 would
    // be alike and a mix-up could go unseen.
    PutLE32(u.data(), static_cast<uint32_t>(i));
    // Every third user has no password, which leaves 100 to hash.
    if (i % 3 == 0) {
      u[70] = 0;
    } else {
      PutString(u, 70, "pw" + std::to_string(i));
    }
    users.push_back(u);
  }
  WriteFile(Data("users.dat"), Join(users));
  ASSERT_TRUE(Convert(1));
  const ByteVec one = New();
  ASSERT_TRUE(Convert(8));
  const ByteVec many = New();
  ASSERT_EQ(one.size(), many.size());
  for (size_t i = 0; i < users.size(); ++i) {
    ByteVec a = RecordOf(one, i);
    ByteVec b = RecordOf(many, i);
    if (i % 3 != 0) {
      const std::string pw = "pw" + std::to_string(i);
      // Both keys are checked against the salts of their own run before the blanking below removes
      // them.
      EXPECT_EQ(Slice(a, 45, 64), ExpectedKey(pw, a.data() + 13)) << "record " << i;
      EXPECT_EQ(Slice(b, 45, 64), ExpectedKey(pw, b.data() + 13)) << "record " << i;
      // Random salts make bytes 13 to 108 differ between the runs; everything outside them has to
      // be equal.
      std::fill(a.begin() + 13, a.begin() + 109, 0);
      std::fill(b.begin() + 13, b.begin() + 109, 0);
    }
    EXPECT_EQ(a, b) << "record " << i;
  }
}

// Failures: the conversion says which file, returns false, leaves users.dat as it was and no
// users.new behind.
TEST_F(UserBase, FailuresNameTheFile) {
  // A hundred users make 153600 bytes. With too few, one fill of the read buffer would take the
  // whole file, and the second read would no longer fall in the middle of it.
  std::vector<ByteVec> users;
  for (size_t i = 0; i < 100; ++i) {
    ByteVec u = PatternedUser(static_cast<uint32_t>(i));
    PutString(u, 70, i == 60 ? "late" : "");
    users.push_back(u);
  }
  const ByteVec file = Join(users);

  struct Case {
    const char* what;
    void (*arm)(FaultFileSystem&);
    const char* message;
  };
  // A write that takes only part of its bytes and a failing sync both count as a failed write, so
  // "Success" may be printed only after the data has been synced.
  const Case cases[] = {
      {"open", [](FaultFileSystem& f) { f.FailPath("users.dat", EIO, Mask(FsOp::kOpen)); },
       "UNABLE TO OPEN USERS.DAT"},
      {"create", [](FaultFileSystem& f) { f.FailPath("users.new", EIO, Mask(FsOp::kOpen)); },
       "UNABLE TO CREATE USERS.NEW"},
      // The second fill of the read buffer lies in the middle of the file.
      {"read", [](FaultFileSystem& f) { f.FailNth(2, EIO, false, Mask(FsOp::kRead)); },
       "UNABLE TO READ USERS.DAT"},
      {"write", [](FaultFileSystem& f) { f.FailNth(1, ENOSPC, false, kWriteOps); },
       "UNABLE TO WRITE USERS.NEW"},
      {"short write", [](FaultFileSystem& f) { f.ShortWriteNth(1, 1000); },
       "UNABLE TO WRITE USERS.NEW"},
      {"flush", [](FaultFileSystem& f) { f.FailNth(1, EIO, false, Mask(FsOp::kSync)); },
       "UNABLE TO WRITE USERS.NEW"},
  };
  for (const Case& c : cases) {
    // The message and the state of the files must not depend on whether one thread or several did
    // the work.
    for (unsigned threads : {1u, 4u}) {
      WriteFile(Data("users.dat"), file);
      FaultFileSystem faults;
      c.arm(faults);
      EXPECT_FALSE(Convert(faults, threads)) << c.what;
      EXPECT_EQ(out_, std::string(kTitle) + c.message + "\n") << c.what;
      EXPECT_EQ(ReadFile(Data("users.dat")), file) << c.what;
      EXPECT_FALSE(Exists(Data("users.new"))) << c.what;
    }
  }
}

// Fails as a random source does, by returning 0, and leaves the buffer alone.
int NoRandom(unsigned char*, int) {
  return 0;
}
// Fails the derivation after the salt has been drawn.
int NoKey(const unsigned char*, int, const unsigned char*, int, int, unsigned char*, int) {
  return 0;
}

TEST_F(UserBase, CryptoFailuresWriteNoRecord) {
  ByteVec u = PatternedUser(5);
  PutString(u, 70, "pass");
  // The patterned length byte of the first record is not zero either, so neither user is without a
  // password.
  WriteFile(Data("users.dat"), Join({PatternedUser(4), u}));
  const PasswordCrypto real = DefaultPasswordCrypto();
  struct Case {
    PasswordCrypto crypto;
    const char* message;
  };
  const Case cases[] = {
      {{NoRandom, real.derive}, "UNABLE TO DRAW A PASSWORD SALT"},
      {{real.random_bytes, NoKey}, "UNABLE TO HASH A PASSWORD"},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(Convert(SystemFs(), 4, c.crypto));
    EXPECT_EQ(out_, std::string(kTitle) + c.message + "\n");
    // A user whose password could not be hashed must not be written without it, so the whole new
    // file goes.
    EXPECT_FALSE(Exists(Data("users.new")));
  }
}

// Each operation of the conversion is made to fail in turn: users.dat never changes, and a
// users.new is left only by a run that said "Success", complete.
TEST_F(UserBase, NoFaultLeavesAnIncompleteFile) {
  std::vector<ByteVec> users;
  for (size_t i = 0; i < 50; ++i) {
    ByteVec u = PatternedUser(static_cast<uint32_t>(i));
    PutString(u, 70, i % 10 == 0 ? "pw" : "");
    users.push_back(u);
  }
  const ByteVec file = Join(users);
  WriteFile(Data("users.dat"), file);
  // Set by the run below and read by the check that follows it.
  bool ok = false;
  const uint64_t fired = FaultLoop(
      {.limit = 100},
      [&](FaultFileSystem& faults) {
        // Each run starts as the driver's journal leaves a failed one: without a users.new.
        std::remove(Data("users.new").c_str());
        ok = Convert(faults);
      },
      [&](const FaultRun& run) {
        EXPECT_EQ(ReadFile(Data("users.dat")), file) << "op " << run.n;
        // A fault does not have to end in failure, so both outcomes are allowed. What counts is
        // that the result, the message and the file agree.
        if (ok) {
          EXPECT_EQ(out_, std::string(kTitle) + "Success\n") << "op " << run.n;
          // Old and new records have the same size and the input has no trailing piece, so a
          // complete output is as long as its input.
          EXPECT_EQ(New().size(), file.size()) << "op " << run.n;
        } else {
          EXPECT_EQ(out_.find("Success"), std::string::npos) << "op " << run.n;
          EXPECT_FALSE(Exists(Data("users.new"))) << "op " << run.n;
        }
      });
  // If no fault had struck, the checks above would have passed without testing anything.
  EXPECT_GT(fired, 0u);
}

// Both conversions: users.new gets the permission bits of users.dat, never wider ones.
TEST_F(UserBase, NewFileKeepsThePermissionsOfTheOldOne) {
  ByteVec u = PatternedUser(1);
  PutString(u, 70, "secret");
  // Both conversions have the same signature, so one loop can run them. The same record serves
  // both, as only the file's permissions are looked at.
  for (bool (*convert)(const Installation&, RunContext&, unsigned) :
       {ConvertUserBase, ConvertUserPasswords}) {
    for (mode_t mode : {0600, 0640, 0664}) {
      WriteFile(Data("users.dat"), u);
      // Set explicitly, because the mode given when a file is created is narrowed by the umask.
      ASSERT_EQ(chmod(Data("users.dat").c_str(), mode), 0);
      // A users.new left by the previous round could keep its old permissions; the conversion has
      // to create the file anew.
      std::remove(Data("users.new").c_str());
      Console console(&out_, nullptr);
      RunContext run(console, DefaultPasswordCrypto());
      ASSERT_TRUE(convert(Inst(), run, 2));
      struct stat st {};
      ASSERT_EQ(stat(Data("users.new").c_str(), &st), 0);
      // st_mode also holds the file type, so only the permission bits are compared.
      EXPECT_EQ(st.st_mode & 0777, mode);
    }
  }
}

class UserByNumber : public testing::UserFilesTest {};

// Numbers start at 1, so number n is the record at (n - 1) * 1536. Number 4 would start at 4608,
// where only 700 bytes are left, and is not found.
TEST_F(UserByNumber, ReadsWholeRecordsOnly) {
  std::vector<ByteVec> users;
  for (uint32_t i = 0; i < 3; ++i) {
    users.push_back(PatternedUser(i));
    PutLE32(users.back().data(), 500 + i);
  }
  ByteVec file = Join(users);
  file.resize(file.size() + 700, 1);  // a piece of a fourth record
  WriteFile(Data("users.dat"), file);

  struct Case {
    int32_t number;
    bool found;
  };
  for (const Case c : {Case{1, true}, Case{3, true}, Case{0, false}, Case{-1, false},
                       Case{4, false}, Case{1000000, false}}) {
    RecUser110 user;
    // A value the file's records do not start with, so the check below can tell whether a failed
    // read has touched the caller's record.
    user.bytes.fill(0x5A);
    EXPECT_EQ(GetUserByRec110(Inst(), c.number, user), c.found) << c.number;
    if (c.found) {
      EXPECT_EQ(ByteVec(user.bytes.begin(), user.bytes.end()), users[c.number - 1]);
      // PermIdx reads the first four bytes, set to 500 + i above: number 3 gives 502.
      EXPECT_EQ(user.PermIdx(), 500 + c.number - 1);
    } else {
      EXPECT_EQ(user.bytes[0], 0x5A) << c.number;
    }
  }
}

// A missing file gives the same answer as a number out of range.
TEST_F(UserByNumber, NoUserFile) {
  RecUser110 user;
  EXPECT_FALSE(GetUserByRec110(Inst(), 1, user));
}

}  // namespace
}  // namespace upgrade
