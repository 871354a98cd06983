// The whole chain on a generated installation: the built program brings it from "1.10 A11" to
// the latest version in one run. Every converted file is checked against the old bytes at the
// offsets of the record tables, with arithmetic of the test's own (CRC, calendar, PBKDF2 through
// OpenSSL).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "tests/testing/config_file.h"
#include "tests/testing/expected_output.h"
#include "tests/testing/index_key.h"
#include "tests/testing/reference_crypto.h"

namespace upgrade {
namespace {

using testing::ByteVec;
using testing::Exists;
using testing::kBanner;
using testing::kClosing;
using testing::kLatest;
using testing::kRestored;
using testing::ReadFile;
using testing::RunProgram;
using testing::TempDir;
using testing::VersionLines;

// Both program paths come from macros that the build has to define as string literals.
const std::string kBinary = UPGRADE_BINARY;
const std::string kMakeSample = MAKE_SAMPLE_BINARY;

// Reads four bytes, lowest first: E8 03 00 00 gives 1000. Each byte is widened to uint32_t before
// its shift, since a plain uint8_t would be promoted to int and the shift by 24 could reach the
// sign bit. at() throws when the buffer is too short instead of reading past it.
uint32_t U32(const ByteVec& b, size_t at) {
  return uint32_t{b.at(at)} | uint32_t{b.at(at + 1)} << 8 | uint32_t{b.at(at + 2)} << 16 |
         uint32_t{b.at(at + 3)} << 24;
}
// Same bits as U32, read as signed: FF FF FF FF gives -1, the value expected below for a lastread
// owner that no longer exists.
int32_t I32(const ByteVec& b, size_t at) {
  return static_cast<int32_t>(U32(b, at));
}

// The value of a length-prefixed string field of capacity `cap`.
std::string Str(const ByteVec& b, size_t at, size_t cap) {
  // The stored length is held to the capacity, so a length byte of 200 in a 30-character field
  // yields 30 characters and does not run into the next field.
  size_t len = std::min<size_t>(b.at(at), cap);
  return std::string(b.begin() + at + 1, b.begin() + at + 1 + len);
}

// A whole string field as stored: length byte, value, zero bytes to its end.
ByteVec StrField(const std::string& value, size_t cap) {
  // The value must fit `cap`, as the copy is not bounded. The zero fill matters to the checks:
  // comparing whole fields also proves that old bytes behind a short value were not carried over.
  ByteVec f(cap + 1, 0);
  f[0] = static_cast<uint8_t>(value.size());
  std::copy(value.begin(), value.end(), f.begin() + 1);
  return f;
}

// The iterators are not range checked, so the range must lie inside `b`. The tests assert the size
// of a converted file before they slice it.
ByteVec Slice(const ByteVec& b, size_t at, size_t n) {
  return ByteVec(b.begin() + at, b.begin() + at + n);
}

std::vector<ByteVec> Records(const ByteVec& file, size_t size) {
  std::vector<ByteVec> recs;
  // A trailing part shorter than `size` is dropped: 1000 bytes in records of 495 give two records,
  // at 0 and 495, and the last 10 bytes are ignored.
  for (size_t at = 0; at + size <= file.size(); at += size) recs.push_back(Slice(file, at, size));
  return recs;
}

// Unix seconds of a DOS packed date-time whose fields are a real calendar time; -1 otherwise.
int64_t DosToUnix(uint32_t v) {
  struct tm t {};
  // The packed year counts from 1980 and tm_year from 1900, hence 80. For example 0x28210000
  // splits into year 20, month 1, day 1 and time 0, which is midnight on 1 January 2000, or
  // 946684800.
  t.tm_year = static_cast<int>(v >> 25) + 80;
  t.tm_mon = static_cast<int>((v >> 21) & 15) - 1;
  t.tm_mday = static_cast<int>((v >> 16) & 31);
  t.tm_hour = static_cast<int>((v >> 11) & 31);
  t.tm_min = static_cast<int>((v >> 5) & 63);
  // The five bits for seconds hold units of two seconds.
  t.tm_sec = static_cast<int>(v & 31) * 2;
  // A zero field decodes to month -1 and day 0 and so returns -1, which makes the caller skip the
  // comparison for that field.
  if (t.tm_mon < 0 || t.tm_mon > 11 || t.tm_mday < 1 || t.tm_hour > 23 || t.tm_min > 59) return -1;
  return timegm(&t);
}

// Julian day number of a date string written as two-digit fields "MM/DD/YY"; 0 for an empty or
// all-zero date and for a month or day out of range; -1 for a form this test does not judge.
int64_t DateStringDay(const std::string& s) {
  // Zero is a result the converted record is compared with, while -1 tells the caller to leave the
  // date unjudged.
  if (s.empty() || s == "00/00/00") return 0;
  if (s.size() != 8) return -1;
  // Positions 2 and 5 are left out, so any separator character is accepted there.
  for (size_t i : {0, 1, 3, 4, 6, 7}) {
    if (s[i] < '0' || s[i] > '9') return -1;
  }
  int m = std::stoi(s.substr(0, 2));
  int d = std::stoi(s.substr(3, 2));
  int y = std::stoi(s.substr(6, 2));
  if (m < 1 || m > 12 || d < 1 || d > 31) return 0;
  struct tm t {};
  // Two-digit years below 20 belong to the 2000s: 19 becomes 2019 and 20 becomes 1920.
  t.tm_year = (y < 20 ? 2000 + y : 1900 + y) - 1900;
  t.tm_mon = m - 1;
  t.tm_mday = d;  // a day past the month's end runs on, as the day count does
  // 2440588 is the Julian day number of 1 January 1970. The time is midnight UTC, so the division
  // is exact for earlier dates too. "01/02/70" gives 86400 / 86400 + 2440588 = 2440589.
  return timegm(&t) / 86400 + 2440588;
}

// The 1000 has to agree with the bytes E8 03 00 00 that the user check expects in front of the
// salt. A change to one without the other makes the key comparison fail.
ByteVec PasswordKey(const std::string& password, const ByteVec& salt) {
  return ReferencePasswordKey(password, salt, 1000);
}

// The installation as it stood before the run.
struct Before {
  std::string data;                      // DataPath
  std::string system;                    // SystemPath
  std::map<std::string, ByteVec> files;  // path -> bytes

  // Throws for a path that was not taken, so a file the sample lacks shows up as a test failure
  // and not as empty data.
  const ByteVec& at(const std::string& path) const { return files.at(path); }
  // A missing file leaves no entry, and the tests use files.count() to tell an absent optional
  // file from an empty one.
  void Take(const std::string& path) {
    if (Exists(path)) files[path] = ReadFile(path);
  }
};

// Gives each test a freshly generated installation, makes it the current directory and keeps a
// copy of its files in before_. The tests then run the built program and work out the expected
// bytes from that copy, because the run overwrites the originals.
class WholeChain : public ::testing::Test {
 protected:
  // The order matters: the configuration supplies the data path that D() needs, the base files
  // supply the scan file names, and the scan files are cut before they are taken so that before_
  // holds what the program will really read. A fatal failure here keeps the test body from
  // running.
  void SetUp() override {
    auto made = RunProgram(kMakeSample, {dir_.path() + "bbs", "--preset", "small", "--seed", "7"});
    ASSERT_EQ(made.status, 0) << made.out;
    root_ = dir_.path() + "bbs/";
    // The tests name farlon.dat by a relative path, and the programs they start inherit this
    // directory.
    ASSERT_EQ(chdir(root_.c_str()), 0);
    const ByteVec cfg = ReadFile("farlon.dat");
    before_.data = Str(cfg, 98, 80);
    before_.system = Str(cfg, 17, 80);
    before_.Take("farlon.dat");
    for (const char* name : {"users.dat", "mbases.dat", "fbases.dat", "groups_g.dat",
                             "groups_f.dat", "theme.dat", "servers.dat", "event.dat"}) {
      before_.Take(D(name));
    }
    // The last base of each kind has a scan file that ends inside the last user's settings, as
    // one written before that user joined and cut short: that user gets the base's defaults.
    const size_t users = before_.at(D("users.dat")).size() / 1536;
    // With a single user the cut below would leave no complete entry, and the last base would not
    // show old settings and defaults side by side.
    ASSERT_GT(users, 1u);
    const auto message_bases = Records(before_.at(D("mbases.dat")), 640);
    const auto file_bases = Records(before_.at(D("fbases.dat")), 495);
    ASSERT_FALSE(message_bases.empty());
    ASSERT_FALSE(file_bases.empty());
    // Message base scan files have two bytes for a user. With 3 users the file is cut to 5 bytes:
    // two whole pairs and half of the third. The directory comes from the base record itself.
    CutScanFile(Str(message_bases.back(), 157, 80) + Str(message_bases.back(), 116, 40) + ".scn",
                (users - 1) * 2 + 1);
    // File base scan files have five bytes for a user, so 3 users leave 13 bytes: two whole
    // entries and three bytes of the last. These files lie under the data path.
    CutScanFile(before_.data + Str(file_bases.back(), 104, 40) + ".scn", (users - 1) * 5 + 3);
    for (const ByteVec& b : Records(before_.at(D("mbases.dat")), 640)) {
      std::string base = Str(b, 157, 80) + Str(b, 116, 40);
      before_.Take(base + ".jlr");
      before_.Take(base + ".scn");
    }
    for (const ByteVec& b : Records(before_.at(D("fbases.dat")), 495)) {
      std::string base = before_.data + Str(b, 104, 40);
      before_.Take(base + ".dir");
      before_.Take(base + ".scn");
    }
  }

  std::string D(const std::string& name) const { return before_.data + name; }

  // The file must be longer than `size`; otherwise nothing would be cut and resize() could even
  // pad it with zeros. The assertion returns from this helper alone, but the fatal failure it
  // records still stops the test after SetUp.
  static void CutScanFile(const std::string& path, size_t size) {
    ByteVec bytes = ReadFile(path);
    ASSERT_GT(bytes.size(), size) << path;
    bytes.resize(size);
    testing::WriteFile(path, bytes);
  }

  // The first four bytes of each old user record, in file order, so that ids[n - 1] belongs to
  // user number n. The scan and lastread checks use it to turn a position into the stored id.
  std::vector<int32_t> PermIdx() const {
    std::vector<int32_t> ids;
    for (const ByteVec& u : Records(before_.at(D("users.dat")), 1536)) ids.push_back(I32(u, 0));
    return ids;
  }

  TempDir dir_;
  std::string root_;
  Before before_;
};

// Checks the output and then each kind of file in a block of its own: split the old file into
// records, assert the new size, and compare fields by old and new offset. The counters make a
// block fail if the sample had nothing for its conditional checks, which would otherwise pass
// without comparing anything.
TEST_F(WholeChain, OneRunBringsTheInstallationToTheLatestVersion) {
  auto r = RunProgram(kBinary);
  EXPECT_EQ(r.status, 0);
  // The user and base configuration lines come twice, because later conversions in the same run
  // rewrite both files again.
  EXPECT_EQ(r.out, kBanner + VersionLines("1.10 A11") +
                       "Updating Lastread pointers: 1.10 -> 1.12 : DONE\n"
                       "Updating group data       : 1.10 -> 1.12 : DONE\n"
                       "Creating filebase list indexes           : DONE\n"
                       "Updating Theme definitions: 1.10 -> 1.12 : DONE\n"
                       "Updating Msg/File scan settings to 1.12 : OK\n"
                       "Updating Base configuration to 1.12 : Success\n"
                       "Updating User records to 1.12 : Success\n"
                       "Updating File Base records to 1.12 : Success\n"
                       "Updating Message Base records to 1.12 : Success\n"
                       "Updating Server records to 1.12 : Success\n"
                       "Updating Event records to 1.12 : Success\n"
                       "Updating User records to 1.12 : Success\n"
                       "Updating Base configuration to 1.12 : Success\n" +
                       kClosing);

  const ByteVec cfg = ReadFile("farlon.dat");
  ASSERT_EQ(cfg.size(), 5282u);
  EXPECT_EQ(Str(cfg, 0, 8), kLatest);
  // The last four bytes are 1000 with the lowest byte first, the same number that PasswordKey is
  // given.
  EXPECT_EQ(Slice(cfg, 4883, 10), (ByteVec{1, 7, 0, 0, 0, 0, 232, 3, 0, 0}));
  EXPECT_EQ(Slice(cfg, 17, 160), Slice(before_.at("farlon.dat"), 17, 160));

  const std::vector<int32_t> ids = PermIdx();
  const size_t users = ids.size();
  ASSERT_GT(users, 0u);

  // Users: the 1.12 layout, passwords hashed, the carried-over text cleared.
  {
    const auto old_users = Records(before_.at(D("users.dat")), 1536);
    const ByteVec now = ReadFile(D("users.dat"));
    ASSERT_EQ(now.size(), users * 1536);
    int with_password = 0;
    int valid_dates = 0;
    int valid_times = 0;
    for (size_t i = 0; i < users; ++i) {
      const ByteVec& o = old_users[i];
      const ByteVec n = Slice(now, i * 1536, 1536);
      SCOPED_TRACE("user " + std::to_string(i + 1));
      EXPECT_EQ(I32(n, 0), I32(o, 0));
      // Rebuilding the field from its value, instead of copying the old bytes, requires the bytes
      // behind the value to be zero even if the old record had leftovers there.
      EXPECT_EQ(Slice(n, 109, 31), StrField(Str(o, 8, 30), 30));
      // Looks at the entry with index 9 in a run of 61-byte strings, old offset 800 and new offset
      // 885, so a wrong stride would show.
      EXPECT_EQ(Slice(n, 336 + 61 * 9, 61), StrField(Str(o, 251 + 61 * 9, 60), 60));
      EXPECT_EQ(Slice(n, 1047, 46), StrField(Str(o, 972, 20), 45));
      EXPECT_EQ(Slice(n, 1289, 20), Slice(o, 1108, 20));
      EXPECT_EQ(Slice(n, 1404, 4), Slice(o, 1149, 4));
      // Offsets of a date string in the old record and of the day number that replaces it. A
      // result of 0 is compared as well: an empty date has to be stored as 0.
      for (auto [from, to] : {std::pair{923, 1008}, std::pair{933, 1013}}) {
        int64_t day = DateStringDay(Str(o, from, 8));
        if (day >= 0) {
          ++valid_dates;
          EXPECT_EQ(I32(n, to), day) << Str(o, from, 8);
        }
      }
      // Offsets of a DOS packed time in the old record and of the Unix seconds in the new one.
      for (auto [from, to] : {std::pair{1044, 1235}, std::pair{1048, 1239}}) {
        int64_t unix_time = DosToUnix(U32(o, from));
        if (unix_time >= 0) {
          ++valid_times;
          EXPECT_EQ(I32(n, to), static_cast<int32_t>(unix_time));
        }
      }
      EXPECT_EQ(Slice(n, 1412, 16), ByteVec(16, 0));
      const std::string password = Str(o, 70, 15);
      // Without a password nothing is hashed, and the whole area stays zero: 1 + 4 + 32 + 64 = 101
      // bytes from offset 8, up to the name at 109.
      if (password.empty()) {
        EXPECT_EQ(Slice(n, 8, 101), ByteVec(101, 0));
        continue;
      }
      ++with_password;
      EXPECT_EQ(n[8], 2);
      EXPECT_EQ(Slice(n, 9, 4), (ByteVec{0xE8, 3, 0, 0}));
      // The salt is read back from the converted record, and the key is recomputed from it and the
      // old password text. No salt byte may be 255.
      const ByteVec salt = Slice(n, 13, 32);
      for (uint8_t s : salt) EXPECT_NE(s, 255);
      EXPECT_EQ(Slice(n, 45, 64), PasswordKey(password, salt));
    }
    // The sample has what the checks above depend on.
    EXPECT_GT(with_password, 0);
    EXPECT_GT(valid_dates, 0);
    EXPECT_GT(valid_times, 0);
  }

  // Message bases: 768-byte records; their lastread and scan files.
  {
    const auto old_bases = Records(before_.at(D("mbases.dat")), 640);
    const ByteVec now = ReadFile(D("mbases.dat"));
    ASSERT_EQ(now.size(), old_bases.size() * 768);
    int with_lastread = 0;
    int lastread_records = 0;
    int with_old_scan = 0;
    int scans_from_old = 0;
    int scans_from_defaults = 0;
    int valid_times = 0;
    for (size_t i = 0; i < old_bases.size(); ++i) {
      const ByteVec& o = old_bases[i];
      const ByteVec n = Slice(now, i * 768, 768);
      EXPECT_EQ(Slice(n, 0, 2), Slice(o, 554, 2));
      EXPECT_EQ(Slice(n, 138, 41), StrField(Str(o, 116, 40), 40));
      // The two 30-character strings change places: the old one at 366 now comes first and the one
      // at 335 second.
      EXPECT_EQ(Slice(n, 356, 31), StrField(Str(o, 366, 30), 30));
      EXPECT_EQ(Slice(n, 387, 31), StrField(Str(o, 335, 30), 30));
      // A 16-bit value becomes 32 bits wide with zeros above it, so values over 32767 stay
      // positive.
      EXPECT_EQ(Slice(n, 508, 4), (ByteVec{o[487], o[488], 0, 0}));
      int64_t unix_time = DosToUnix(U32(o, 560));
      if (unix_time >= 0) {
        ++valid_times;
        EXPECT_EQ(I32(n, 581), static_cast<int32_t>(unix_time));
      }
      EXPECT_EQ(Slice(n, 632, 136), ByteVec(136, 0));

      const std::string base = Str(o, 157, 80) + Str(o, 116, 40);
      SCOPED_TRACE(base);
      // Lastread files are optional for a base; the counter below makes sure that at least one was
      // there.
      if (before_.files.count(base + ".jlr") != 0) {
        ++with_lastread;
        const ByteVec& old_jlr = before_.at(base + ".jlr");
        const ByteVec jlr = ReadFile(base + ".jlr");
        ASSERT_EQ(jlr.size(), old_jlr.size());
        for (size_t at = 0; at + 16 <= jlr.size(); at += 16) {
          ++lastread_records;
          int32_t old_id = I32(old_jlr, at + 4);
          // The old field is a user number counted from 1, and the new one is that user's stored
          // id. With 3 users, 3 becomes ids[2], while 0, 4 or a negative number becomes -1. The
          // lower bound is tested first so that 0 cannot index in front of the vector.
          int32_t expected = old_id >= 1 && static_cast<size_t>(old_id) <= users
                                 ? ids[static_cast<size_t>(old_id) - 1]
                                 : -1;
          EXPECT_EQ(I32(jlr, at + 4), expected);
          EXPECT_EQ(Slice(jlr, at, 4), Slice(old_jlr, at, 4));
          EXPECT_EQ(Slice(jlr, at + 8, 8), Slice(old_jlr, at + 8, 8));
        }
      }
      const ByteVec scn = ReadFile(base + ".scn");
      // The new file has six bytes for every user, a 4-byte id and two settings, however short the
      // old file was or even if there was none.
      ASSERT_EQ(scn.size(), users * 6);
      const ByteVec* old_scn =
          before_.files.count(base + ".scn") != 0 ? &before_.at(base + ".scn") : nullptr;
      if (old_scn != nullptr) ++with_old_scan;
      const uint8_t d1 = o[485];
      const uint8_t d2 = o[486];
      for (size_t u = 0; u < users; ++u) {
        uint8_t s1 = d1;
        uint8_t s2 = d2;
        // An old pair counts only when both of its bytes are present. In the cut file of 5 bytes
        // with 3 users, the second user passes with 4 <= 5 and the third fails with 6 > 5 and gets
        // the defaults.
        if (old_scn != nullptr && (u + 1) * 2 <= old_scn->size()) {
          ++scans_from_old;
          // A base default of 2 overrides the user's own setting: default 2 with an old 0 gives 2,
          // while default 1 with an old 0 keeps the 0.
          s1 = d1 == 2 ? 2 : (*old_scn)[u * 2];
          s2 = d2 == 2 ? 2 : (*old_scn)[u * 2 + 1];
        } else {
          ++scans_from_defaults;
        }
        EXPECT_EQ(I32(scn, u * 6), ids[u]);
        EXPECT_EQ(scn[u * 6 + 4], s1) << "user " << u + 1;
        EXPECT_EQ(scn[u * 6 + 5], s2) << "user " << u + 1;
      }
      EXPECT_FALSE(Exists(base + ".newscn"));
    }
    EXPECT_GT(with_lastread, 0);
    EXPECT_GT(lastread_records, 0);
    EXPECT_GT(with_old_scan, 0);
    EXPECT_GT(scans_from_old, 0);
    EXPECT_GT(scans_from_defaults, 0);
    EXPECT_GT(valid_times, 0);
  }

  // File bases: 640-byte records; their indexes and scan files.
  {
    const auto old_bases = Records(before_.at(D("fbases.dat")), 495);
    const ByteVec now = ReadFile(D("fbases.dat"));
    ASSERT_EQ(now.size(), old_bases.size() * 640);
    int keys_checked = 0;
    int scans_from_old = 0;
    int scans_from_defaults = 0;
    for (size_t i = 0; i < old_bases.size(); ++i) {
      const ByteVec& o = old_bases[i];
      const ByteVec n = Slice(now, i * 640, 640);
      EXPECT_EQ(Slice(n, 0, 2), Slice(o, 0, 2));
      EXPECT_EQ(Slice(n, 124, 41), StrField(Str(o, 104, 40), 40));
      EXPECT_EQ(Slice(n, 393, 31), ByteVec(31, 0));
      EXPECT_EQ(n[505], o[454]);
      EXPECT_EQ(Slice(n, 515, 41), StrField(Str(o, 464, 30), 40));

      const std::string base = before_.data + Str(o, 104, 40);
      SCOPED_TRACE(base);
      if (before_.files.count(base + ".dir") != 0) {
        const ByteVec& dir = before_.at(base + ".dir");
        const ByteVec dfx = ReadFile(base + ".dfx");
        // One 8-byte key for each whole 121-byte list record: a list of 250 bytes has two records
        // and an index of 16 bytes.
        ASSERT_EQ(dfx.size(), dir.size() / 121 * 8);
        for (size_t k = 0; k * 8 < dfx.size(); ++k) {
          ++keys_checked;
          // Key k lies at byte k * 8, low half first, and belongs to the list record at k * 121.
          uint64_t key = uint64_t{U32(dfx, k * 8)} | uint64_t{U32(dfx, k * 8 + 4)} << 32;
          EXPECT_EQ(key, testing::IndexKey(Str(dir, k * 121, 120))) << "list record " << k + 1;
        }
      }
      const ByteVec scn = ReadFile(base + ".scn");
      ASSERT_EQ(scn.size(), users * 9);
      const ByteVec* old_scn =
          before_.files.count(base + ".scn") != 0 ? &before_.at(base + ".scn") : nullptr;
      for (size_t u = 0; u < users; ++u) {
        EXPECT_EQ(I32(scn, u * 9), ids[u]);
        // The same rule as for message bases with five bytes a user, except that a complete old
        // entry is copied unchanged whatever the base default is.
        if (old_scn != nullptr && (u + 1) * 5 <= old_scn->size()) {
          ++scans_from_old;
          EXPECT_EQ(Slice(scn, u * 9 + 4, 5), Slice(*old_scn, u * 5, 5)) << "user " << u + 1;
        } else {
          ++scans_from_defaults;
          // Here a default of 2 is stored as 1, unlike the message base settings, where 2 stays 2.
          EXPECT_EQ(scn[u * 9 + 4], o[454] == 2 ? 1 : o[454]) << "user " << u + 1;
        }
      }
    }
    EXPECT_GT(keys_checked, 0);
    EXPECT_GT(scans_from_old, 0);
    EXPECT_GT(scans_from_defaults, 0);
  }

  // Groups: a leading index from 1 in each file.
  for (const char* name : {"groups_g.dat", "groups_f.dat"}) {
    const auto old_groups = Records(before_.at(D(name)), 63);
    const ByteVec now = ReadFile(D(name));
    ASSERT_EQ(now.size(), old_groups.size() * 67) << name;
    for (size_t i = 0; i < old_groups.size(); ++i) {
      // The old 63 bytes keep their order and move up by four to make room for the index: 4 + 31 +
      // 31 + 1 = 67.
      const ByteVec n = Slice(now, i * 67, 67);
      EXPECT_EQ(I32(n, 0), static_cast<int32_t>(i + 1));
      EXPECT_EQ(Slice(n, 4, 31), StrField(Str(old_groups[i], 0, 30), 30));
      EXPECT_EQ(Slice(n, 35, 31), StrField(Str(old_groups[i], 31, 30), 30));
      EXPECT_EQ(n[66], old_groups[i][62]);
    }
  }

  // Themes: 576-byte records.
  {
    const auto old_themes = Records(before_.at(D("theme.dat")), 768);
    const ByteVec now = ReadFile(D("theme.dat"));
    ASSERT_EQ(now.size(), old_themes.size() * 576);
    for (size_t i = 0; i < old_themes.size(); ++i) {
      const ByteVec& o = old_themes[i];
      const ByteVec n = Slice(now, i * 576, 576);
      EXPECT_EQ(Slice(n, 0, 4), Slice(o, 0, 4));
      EXPECT_EQ(Slice(n, 397, 5), (ByteVec{0, 93, 9, 91, 9}));
      EXPECT_EQ(Slice(n, 402, 5), Slice(o, 398, 5));
      EXPECT_EQ(Slice(n, 459, 13), Slice(o, 468, 13));
      EXPECT_EQ(Slice(n, 472, 10), Slice(o, 559, 10));
      // Four blocks of 16 bytes follow one another from 483 to 547. The first, third and fourth
      // are this same mix of old bytes and constants; the second, at 499, takes just three bytes
      // from the old record.
      const ByteVec group_a = {o[570], 0, o[571], o[572], o[573], o[574], o[575], o[576],
                               o[577], 0, o[578], o[579], 113,    127,    30,     31};
      EXPECT_EQ(Slice(n, 483, 16), group_a);
      EXPECT_EQ(Slice(n, 515, 16), group_a);
      EXPECT_EQ(Slice(n, 531, 16), group_a);
      EXPECT_EQ(Slice(n, 499, 16),
                (ByteVec{1, 0, 9, 1, 9, 9, o[575], o[576], 11, 0, o[578], 7, 7, 15, 31, 27}));
      EXPECT_EQ(Slice(n, 547, 29), ByteVec(29, 0));
    }
  }

  // Servers: 384-byte records with the web root.
  {
    const auto old_servers = Records(before_.at(D("servers.dat")), 128);
    const ByteVec now = ReadFile(D("servers.dat"));
    ASSERT_EQ(now.size(), old_servers.size() * 384);
    // The field holds 80 characters, so a long system path cuts the suffix: after 76 characters
    // only "webr" is left.
    std::string webroot = (before_.system + "webroot/").substr(0, 80);
    for (size_t i = 0; i < old_servers.size(); ++i) {
      const ByteVec& o = old_servers[i];
      const ByteVec n = Slice(now, i * 384, 384);
      EXPECT_EQ(Slice(n, 66, 9), StrField(Str(o, 66, 6), 8));
      // The small fields are reordered and not just shifted: old 84 and 85 come first, then old
      // 92, then old 81 to 83.
      EXPECT_EQ(Slice(n, 83, 2), Slice(o, 84, 2));
      EXPECT_EQ(n[86], o[92]);
      EXPECT_EQ(Slice(n, 87, 3), Slice(o, 81, 3));
      EXPECT_EQ(Slice(n, 96, 81), StrField(webroot, 80));
      EXPECT_EQ(Slice(n, 177, 207), ByteVec(207, 0));
    }
  }

  // Events: 640-byte records with an index and the third string.
  {
    const auto old_events = Records(before_.at(D("event.dat")), 412);
    const ByteVec now = ReadFile(D("event.dat"));
    ASSERT_EQ(now.size(), old_events.size() * 640);
    for (size_t i = 0; i < old_events.size(); ++i) {
      const ByteVec& o = old_events[i];
      const ByteVec n = Slice(now, i * 640, 640);
      EXPECT_EQ(I32(n, 0), static_cast<int32_t>(i + 1));
      EXPECT_EQ(n[4], o[0]);
      EXPECT_EQ(Slice(n, 57, 161), StrField(Str(o, 52, 160), 160));
      EXPECT_EQ(Slice(n, 218, 161), StrField(Str(o, 213, 160), 160));
      // The new third string starts as a copy of the second, so old offset 213 is expected at both
      // 218 and 379.
      EXPECT_EQ(Slice(n, 379, 161), StrField(Str(o, 213, 160), 160));
      EXPECT_EQ(Slice(n, 547, 4), Slice(o, 376, 4));
    }
  }

  // Nothing is left behind.
  for (const char* name : {"users.new", "mbases.new", "fbases.new", "servers.new", "event.new",
                           "theme.new", "newgroups.temp"}) {
    EXPECT_FALSE(Exists(D(name))) << name;
  }
  EXPECT_FALSE(Exists("farlon.tmp"));

  // A second run finds nothing to do.
  auto again = RunProgram(kBinary);
  EXPECT_EQ(again.out, kBanner + VersionLines(kLatest) +
                           "No actions to take, your data files are up to date\n");
}

// The one line on standard error after a run that converted: the versions, the time, and what
// was converted, counted from the files as they were before the run.
TEST_F(WholeChain, ARunEndsWithASummaryOfWhatItConverted) {
  const auto old_users = Records(before_.at(D("users.dat")), 1536);
  // Counted before the run, because the conversion replaces the password text. Users with an empty
  // password are left out, as nothing is hashed for them.
  size_t passwords = 0;
  // The 1.10 record holds the password text at offset 70, at most 15 characters.
  for (const ByteVec& user : old_users) passwords += Str(user, 70, 15).empty() ? 0 : 1;
  ASSERT_GT(passwords, 0u);
  const size_t message_bases = Records(before_.at(D("mbases.dat")), 640).size();
  const size_t file_bases = Records(before_.at(D("fbases.dat")), 495).size();
  const auto r = testing::RunProgramStreams(kBinary);
  ASSERT_EQ(r.status, 0) << r.err;
  // Standard error must hold the summary and nothing else, so an extra warning fails the test.
  const std::vector<std::string> lines = testing::Lines(r.err);
  ASSERT_EQ(lines.size(), 1u) << r.err;
  const std::string& summary = lines[0];
  const std::string start =
      std::string("upgrade: converted the data from 1.10 A11 to ") + testing::kLatest + " in ";
  EXPECT_TRUE(summary.starts_with(start)) << summary;
  for (const std::string& count :
       {std::to_string(message_bases) + " lastread files",
        std::to_string(file_bases) + " file lists indexed",
        std::to_string(message_bases + file_bases) + " bases' scan settings",
        std::to_string(old_users.size()) + " records of users.dat",
        std::to_string(message_bases) + " records of mbases.dat",
        std::to_string(file_bases) + " records of fbases.dat",
        std::to_string(passwords) + " passwords hashed"}) {
    // The separator in front keeps a count from matching the tail of a larger one: "5 passwords
    // hashed" also occurs inside "15 passwords hashed".
    const bool listed = summary.find(": " + count) != std::string::npos ||
                        summary.find(", " + count) != std::string::npos;
    EXPECT_TRUE(listed) << count << "\n" << summary;
  }
}

// The conversions of the configuration and the users succeed before the third one fails, yet the
// stored version and the data files must be the old ones afterwards. Message bases, servers and
// events come later in the stage, so their .new files must not exist.
TEST_F(WholeChain, AFailingFileBaseConversionReplacesNothing) {
  // The files that the stage leaving "1.12 A37" reads are still in their old layouts in a new
  // installation; only the stored version has to say so.
  ByteVec cfg = ReadFile("farlon.dat");
  const std::string v = "1.12 A37";
  // The new version has eight characters and fills the field, so no character of the old one
  // remains behind it.
  cfg[0] = static_cast<uint8_t>(v.size());
  std::copy(v.begin(), v.end(), cfg.begin() + 1);
  testing::WriteFile("farlon.dat", cfg);
  // A directory in place of the file base file: it exists but cannot be opened as a file.
  ASSERT_EQ(std::remove(D("fbases.dat").c_str()), 0);
  testing::MakeDir(D("fbases.dat"));

  auto r = RunProgram(kBinary);
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, kBanner + VersionLines("1.12 A37") +
                       "Updating Base configuration to 1.12 : Success\n"
                       "Updating User records to 1.12 : Success\n"
                       "Updating File Base records to 1.12 : UNABLE TO OPEN FBASES.DAT\n" +
                       kRestored + kClosing);
  EXPECT_EQ(Str(ReadFile("farlon.dat"), 0, 8), "1.12 A37");
  for (const char* name : {"users.dat", "mbases.dat", "servers.dat", "event.dat"}) {
    EXPECT_EQ(ReadFile(D(name)), before_.at(D(name))) << name;
  }
  for (const char* name : {"mbases.new", "servers.new", "event.new"}) {
    EXPECT_FALSE(Exists(D(name))) << name;
  }
}

}  // namespace
}  // namespace upgrade

namespace upgrade {
namespace {

// Every file taken before the run still holds its bytes, and the run left no journal behind.
void ExpectUnchanged(const Before& before, const std::vector<std::string>& except) {
  for (const auto& [path, bytes] : before.files) {
    // Paths are compared as text, so an exception has to be spelled like the key SetUp stored. A
    // file that a test removes or replaces itself must be erased from before.files first.
    if (std::find(except.begin(), except.end(), path) != except.end()) continue;
    EXPECT_EQ(ReadFile(path), bytes) << path;
  }
  EXPECT_FALSE(Exists(before.data + "upgrade.jnl"));
  EXPECT_FALSE(Exists(before.data + "upgrade.undo.1"));
}

// The first stage succeeds and the second cannot start its work, so this checks that a later
// failure leaves the earlier stage in force. The output ends with the restore message and has no
// closing line, unlike the failure in the first stage below.
TEST_F(WholeChain, AMissingThemeFileEndsTheRunWithStatus3AndTheReason) {
  ASSERT_EQ(std::remove(D("theme.dat").c_str()), 0);
  before_.files.erase(D("theme.dat"));
  auto r = testing::RunProgramStreams(kBinary);
  EXPECT_EQ(r.status, 3);
  EXPECT_TRUE(
      r.out.ends_with("Updating Theme definitions: 1.10 -> 1.12 : Unable to open "
                      "theme.dat\n" +
                      kRestored))
      << r.out;
  // One stage did convert data, so standard error also carries a summary, which is taken out
  // before the comparison.
  EXPECT_EQ(testing::WithoutSummary(r.err),
            "upgrade: stopped at data version 1.12 A3: " + D("theme.dat") +
                ": No such file or directory; fix this and run upgrade again\n");
  // The first stage stays done: "1.12 A3" over "1.10 A11" keeps the old eighth character.
  const ByteVec config = ReadFile("farlon.dat");
  const ByteVec& old_config = before_.at("farlon.dat");
  ASSERT_EQ(config.size(), old_config.size());
  EXPECT_EQ(Slice(config, 0, 9), (ByteVec{7, '1', '.', '1', '2', ' ', 'A', '3', '1'}));
  EXPECT_EQ(Slice(config, 9, config.size() - 9), Slice(old_config, 9, old_config.size() - 9));
  EXPECT_FALSE(Exists(D("theme.dat")));
  EXPECT_FALSE(Exists(D("theme.new")));
  // Beyond the first stage's own files (lastread pointers, groups), nothing changed.
  std::vector<std::string> converted = {"farlon.dat", D("groups_g.dat"), D("groups_f.dat")};
  // The lastread files belong to the finished first stage and are expected to differ. Scan files
  // are not excepted, since the stage that rewrites them is not reached.
  for (const auto& entry : before_.files) {
    if (entry.first.ends_with(".jlr")) converted.push_back(entry.first);
  }
  // Three names are fixed, so more than three means that at least one lastread file was found.
  ASSERT_GT(converted.size(), 3u) << "the sample has lastread files";
  ExpectUnchanged(before_, converted);
}

TEST_F(WholeChain, AUserFileThatCannotBeReadStopsTheFirstStageWithStatus3) {
  // A directory in its place exists and cannot be read as a file, even by root.
  ASSERT_EQ(std::remove(D("users.dat").c_str()), 0);
  testing::MakeDir(D("users.dat"));
  before_.files.erase(D("users.dat"));
  auto r = testing::RunProgramStreams(kBinary);
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, kBanner + VersionLines("1.10 A11") +
                       "Updating Lastread pointers: 1.10 -> 1.12 : UNABLE TO READ USERS.DAT\n" +
                       kRestored + kClosing);
  EXPECT_EQ(r.err, "upgrade: stopped at data version 1.10 A11: " + D("users.dat") +
                       ": Is a directory; fix this and run upgrade again\n");
  ExpectUnchanged(before_, {});
}

}  // namespace
}  // namespace upgrade
