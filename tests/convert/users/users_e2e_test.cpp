// The built program on a temporary installation: the password stage from "1.12 A39", and the
// word PASSWORD on data at the latest version.
#include <gtest/gtest.h>

#include <string>

#include "tests/convert/users/user_files.h"
#include "tests/testing/config_file.h"
#include "tests/testing/expected_output.h"

namespace upgrade {
namespace {

using testing::ByteVec;
using testing::kBanner;
using testing::kClosing;
using testing::kLatest;
using testing::VersionLines;

using testing::Exists;
using testing::ExpectedKey;
using testing::Join;
using testing::MakeConfig;
using testing::PatternedUser;
using testing::PutString;
using testing::ReadFile;
using testing::RecordOf;
using testing::RunProgram;
using testing::Slice;
using testing::TempDir;
using testing::WriteFile;

// UPGRADE_BINARY has to be defined when this file is compiled, as something a string can be built
// from.
const std::string kBinary = UPGRADE_BINARY;

const std::string kUsersLine = "Updating User records to 1.12 : Success\n";

// The 16 bytes at 1412 to 1427 are cleared before the password goes in, so no pattern bytes remain
// around a short one. An empty password leaves the field all zero, which marks a record with
// nothing to hash.
ByteVec User112(uint32_t seed, const std::string& old_password) {
  ByteVec u = PatternedUser(seed);
  std::fill(u.begin() + 1412, u.begin() + 1428, 0);
  if (!old_password.empty()) PutString(u, 1412, old_password);
  return u;
}

// Checks a record that the password stage hashed from `before`.
void ExpectHashed(const ByteVec& rec, const ByteVec& before, const std::string& password) {
  EXPECT_EQ(rec[8], 2);
  EXPECT_EQ(Slice(rec, 9, 4), (ByteVec{0xE8, 0x03, 0x00, 0x00}));
  // The key is recomputed from the record's own bytes from 13 on, so the test needs no fixed value
  // for them.
  EXPECT_EQ(Slice(rec, 45, 64), ExpectedKey(password, rec.data() + 13));
  EXPECT_EQ(Slice(rec, 1412, 16), ByteVec(16, 0));
  // The three unchanged ranges are 0 to 7, 109 to 1411 and 1428 to 1535. With the fields checked
  // above (45 + 64 = 109, 1412 + 16 = 1428) they cover the record except bytes 13 to 44, which are
  // checked only through the key.
  EXPECT_EQ(Slice(rec, 0, 8), Slice(before, 0, 8));
  EXPECT_EQ(Slice(rec, 109, 1412 - 109), Slice(before, 109, 1412 - 109));
  EXPECT_EQ(Slice(rec, 1428, 108), Slice(before, 1428, 108));
}

TEST(UsersEndToEnd, PasswordStageFrom112A39) {
  TempDir dir;
  testing::MakeDir("data");
  WriteFile("farlon.dat", MakeConfig("1.12 A39", "data/"));
  const ByteVec first = User112(1, "Alpha");
  const ByteVec second = User112(2, "");
  WriteFile("data/users.dat", Join({first, second}));

  auto r = RunProgram(kBinary);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kBanner + VersionLines("1.12 A39") + kUsersLine +
                       "Updating Base configuration to 1.12 : Success\n" + kClosing);
  const ByteVec users = ReadFile("data/users.dat");
  // This check is fatal because the record comparisons below need both records present.
  ASSERT_EQ(users.size(), 2 * testing::kUserSize);
  ExpectHashed(RecordOf(users, 0), first, "Alpha");
  EXPECT_EQ(RecordOf(users, 1), second);
  EXPECT_FALSE(Exists("data/users.new"));
  const ByteVec config = ReadFile("farlon.dat");
  // The header starts with a length byte: if it is 8, the version is bytes 1 to 8.
  EXPECT_EQ(std::string(config.begin() + 1, config.begin() + 1 + config[0]), kLatest);
}

TEST(UsersEndToEnd, PasswordWordOnCurrentData) {
  TempDir dir;
  testing::MakeDir("data");
  const ByteVec config = MakeConfig(kLatest, "data/");
  WriteFile("farlon.dat", config);
  // The record without a password comes first here, the reverse of the stage test.
  const ByteVec plain = User112(3, "");
  const ByteVec pending = User112(4, "Beta");
  WriteFile("data/users.dat", Join({plain, pending}));

  auto r = RunProgram(kBinary, {"password"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kBanner + VersionLines(kLatest) + kUsersLine);
  const ByteVec users = ReadFile("data/users.dat");
  ASSERT_EQ(users.size(), 2 * testing::kUserSize);
  EXPECT_EQ(RecordOf(users, 0), plain);
  ExpectHashed(RecordOf(users, 1), pending, "Beta");
  EXPECT_FALSE(Exists("data/users.new"));
  // The word's run must leave the whole header alone, version included.
  EXPECT_EQ(ReadFile("farlon.dat"), config);

  // Nothing is left to hash: the file is written again unchanged.
  r = RunProgram(kBinary, {"PASSWORD"});
  EXPECT_EQ(r.out, kBanner + VersionLines(kLatest) + kUsersLine);
  EXPECT_EQ(ReadFile("data/users.dat"), users);
}

}  // namespace
}  // namespace upgrade
