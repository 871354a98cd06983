// Hashed password records and the password conversion of 1.12 user files.
#include "convert/users/password.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/console.h"
#include "tests/convert/users/user_files.h"
#include "tests/testing/fault_file_system.h"

namespace upgrade {
namespace {

using testing::ByteVec;
using testing::Exists;
using testing::ExpectedKey;
using testing::Join;
using testing::PatternedUser;
using testing::PutString;
using testing::ReadFile;
using testing::RecordOf;
using testing::Slice;
using testing::WriteFile;

// The console text each conversion here is expected to start with; the outcome and a newline
// follow it.
constexpr const char* kTitle = "Updating User records to 1.12 : ";

// Reads two digits at a time and ignores an odd last one, so "abc" gives the single byte 0xAB. A
// pair that does not start with a hex digit makes std::stoi throw.
ByteVec Hex(const std::string& hex) {
  ByteVec out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Random sources for SetUserPW: counting bytes; 255 before each counted byte; only 255; none.
std::atomic<int> g_next{0};
// The cast wraps at 256, so the stream runs 0 to 255 and starts over, with one 255 in each round.
// g_next goes on from call to call; a test that needs known bytes has to reset it first.
int Counting(unsigned char* buf, int n) {
  for (int i = 0; i < n; ++i) buf[i] = static_cast<unsigned char>(g_next++);
  return 1;
}
int CountingBehind255(unsigned char* buf, int n) {
  for (int i = 0; i < n; ++i) {
    const int k = g_next++;
    // An even k gives 255 and an odd k gives k / 2, so from 0 the stream is 255, 0, 255, 1, 255,
    // 2.
    buf[i] = k % 2 == 0 ? 255 : static_cast<unsigned char>(k / 2);
  }
  return 1;
}
// Reports success but never gives a byte a salt may use, so the caller has to give up by itself
// instead of drawing for ever.
int Only255(unsigned char* buf, int n) {
  std::memset(buf, 255, static_cast<size_t>(n));
  return 1;
}
// A return of 0 means failure, as with OpenSSL's RAND_bytes; the buffer stays as it was.
int Failing(unsigned char*, int) {
  return 0;
}
// Counts its calls; gives counted bytes for the first, then fails: a batch larger than one call
// derives at once gets the salts of its first piece only.
std::atomic<int> g_draws{0};
// Counts calls, not bytes, which shows whether the salts of a batch were drawn together.
int CountedDraw(unsigned char* buf, int n) {
  ++g_draws;
  return Counting(buf, n);
}
int FailingAfterOneDraw(unsigned char* buf, int n) {
  // The increment comes after the comparison: the first call sees 0 and goes on, the second sees 1
  // and fails. This works only if g_draws was reset before.
  if (g_draws++ > 0) return 0;
  return Counting(buf, n);
}

// Keeps the password the derivation was given, then derives as the program does.
ByteVec g_derived_from;
int Recording(const unsigned char* pass, int len, const unsigned char* salt, int salt_len,
              int iterations, unsigned char* key, int key_len) {
  // Each call replaces what the last one kept. Unlike the counters this is a plain vector, so
  // derivations that use it must not overlap.
  g_derived_from.assign(pass, pass + len);
  return DefaultPasswordCrypto().derive(pass, len, salt, salt_len, iterations, key, key_len);
}
// Refuses without touching the key buffer.
int NoKey(const unsigned char*, int, const unsigned char*, int, int, unsigned char*, int) {
  return 0;
}

using Record = std::array<uint8_t, NewUserPasswordRecord::kSize>;

// With the source counting from 0 the salt is 0 to 31, so the whole record is fixed and can be
// compared with constants. This pins the layout: 2 at byte 0, the iteration count at 1, the salt
// at 5 and the key at 37.
TEST(SetUserPW, MatchesTheCheckValue) {
  g_next = 0;
  Record rec;
  // A byte the call forgot to write would still read 0xEE, where a zeroed record could hide it.
  rec.fill(0xEE);
  ASSERT_EQ(SetUserPW({Counting, Recording}, "password", rec, 1000), PasswordResult::kOk);
  // The derivation is not handed the text itself but a digest of it; ExpectedKey likewise starts
  // from SHA-512(password).
  EXPECT_EQ(Slice(g_derived_from, 0, 8), Hex("b109f3bbbc244eb8"));
  const ByteVec bytes(rec.begin(), rec.end());
  EXPECT_EQ(bytes[0], 2);
  // The iteration count in little-endian order: 0x03E8 is 1000.
  EXPECT_EQ(Slice(bytes, 1, 4), (ByteVec{0xE8, 0x03, 0x00, 0x00}));
  for (size_t i = 0; i < 32; ++i) EXPECT_EQ(bytes[5 + i], i);
  EXPECT_EQ(Slice(bytes, 37, 64),
            Hex("a9827291f30928ab6e41227cf19201c45f418c53b2c0542e952681443a30e2b6"
                "21947f0b95223946f99a9ddceaaa54ffd5bc9a27b1827ffa332339e5a2817860"));
}

// Half of what this source gives is unusable, so the 32 salt bytes cost 64 drawn ones. An
// implementation that drew only 32 and stopped would come up short.
TEST(SetUserPW, DropsEvery255OfTheRandomSource) {
  g_next = 0;
  const PasswordCrypto crypto{CountingBehind255, DefaultPasswordCrypto().derive};
  Record rec{};
  ASSERT_EQ(SetUserPW(crypto, "password", rec, 1000), PasswordResult::kOk);
  // The usable bytes in the order drawn: the record of the check value again.
  for (size_t i = 0; i < 32; ++i) EXPECT_EQ(rec[5 + i], i);
  EXPECT_EQ(ByteVec(rec.begin() + 37, rec.end()),
            Hex("a9827291f30928ab6e41227cf19201c45f418c53b2c0542e952681443a30e2b6"
                "21947f0b95223946f99a9ddceaaa54ffd5bc9a27b1827ffa332339e5a2817860"));
}

TEST(SetUserPW, FailuresLeaveTheRecordAlone) {
  struct Case {
    PasswordCrypto crypto;
    PasswordResult result;
  };
  const PasswordCrypto real = DefaultPasswordCrypto();
  const Case cases[] = {
      {{Failing, real.derive}, PasswordResult::kNoRandom},
      {{Only255, real.derive}, PasswordResult::kNoRandom},
      {{real.random_bytes, NoKey}, PasswordResult::kNoKey},
  };
  for (const Case& c : cases) {
    // The record may be written only after both the salt and the key are there. In the case with
    // NoKey the salt has been drawn already, so building the record in place would show here.
    Record rec;
    rec.fill(0x11);
    EXPECT_EQ(SetUserPW(c.crypto, "password", rec, 1000), c.result);
    Record untouched;
    untouched.fill(0x11);
    EXPECT_EQ(rec, untouched);
  }
}

// Two users with the same password must not be recognisable by equal records. With a fresh salt of
// 32 random bytes the keys differ as well.
TEST(SetUserPW, FreshSaltEachTime) {
  Record a{}, b{};
  ASSERT_EQ(SetUserPW(DefaultPasswordCrypto(), "same", a, 1000), PasswordResult::kOk);
  ASSERT_EQ(SetUserPW(DefaultPasswordCrypto(), "same", b, 1000), PasswordResult::kOk);
  EXPECT_NE(ByteVec(a.begin() + 5, a.begin() + 37), ByteVec(b.begin() + 5, b.begin() + 37));
  EXPECT_NE(ByteVec(a.begin() + 37, a.end()), ByteVec(b.begin() + 37, b.end()));
}

// More passwords than one call derives at once, of every length the field holds, through the
// vector lanes: each record as the one-at-a-time routine builds it, checked with OpenSSL's own
// PKCS5_PBKDF2_HMAC.
TEST(SetUserPWs, EveryRecordOfABatchVerifiesAgainstItsText) {
  std::vector<std::string> texts;
  // Lengths run from 1 to 15 and characters from '!' to 'z'. The texts repeat after 90, so i = 0
  // and i = 90 both give "!", and sixty passwords occur twice in the batch.
  for (size_t i = 0; i < 150; ++i)
    texts.push_back(std::string(1 + i % 15, static_cast<char>('!' + i % 90)));
  // The jobs write into these records, so the vector gets its full size before the first job
  // refers to it; growing it later would move the records away.
  std::vector<Record> records(texts.size());
  std::vector<PasswordJob> jobs;
  for (size_t i = 0; i < texts.size(); ++i) {
    records[i].fill(0xEE);
    jobs.push_back({texts[i], records[i]});
  }
  // The 1000 iterations have to match the default of ExpectedKey, which the keys are compared with
  // below.
  ASSERT_EQ(SetUserPWs(DefaultPasswordCrypto(), jobs, 1000), PasswordResult::kOk);
  // A salt used twice would make this set smaller than the batch, also where two texts are equal.
  std::set<std::string> salts;
  for (size_t i = 0; i < texts.size(); ++i) {
    const ByteVec rec(records[i].begin(), records[i].end());
    EXPECT_EQ(rec[0], 2) << i;
    EXPECT_EQ(Slice(rec, 1, 4), (ByteVec{0xE8, 0x03, 0x00, 0x00})) << i;
    const ByteVec salt = Slice(rec, 5, 32);
    EXPECT_EQ(std::count(salt.begin(), salt.end(), 255), 0) << i;
    salts.insert(std::string(salt.begin(), salt.end()));
    // The salt is random here, so the expected key is computed from the one found in the record.
    EXPECT_EQ(Slice(rec, 37, 64), ExpectedKey(texts[i], rec.data() + 5)) << i;
  }
  EXPECT_EQ(salts.size(), texts.size());
}

// The salts of a batch come from one call into the random source, in the order drawn, each
// byte 255 of it dropped; a batch larger than one call derives at once takes one per piece.
TEST(SetUserPWs, DrawsTheSaltsOfABatchAtOnce) {
  const PasswordCrypto real = DefaultPasswordCrypto();
  // One call derives at most 64 passwords, so 64 is the largest batch with a single draw, and 100
  // splits into 64 and 36.
  for (const size_t count : {size_t{1}, size_t{8}, size_t{64}, size_t{100}}) {
    g_next = 0;
    g_draws = 0;
    std::vector<Record> records(count);
    std::vector<PasswordJob> jobs;
    for (Record& r : records) jobs.push_back({"password", r});
    // One iteration is enough, as only the salts are looked at.
    ASSERT_EQ(SetUserPWs({CountedDraw, real.derive}, jobs, 1), PasswordResult::kOk) << count;
    // The one draw has to include spare bytes. For 64 records 2048 usable bytes are needed, and
    // with one 255 in each 256 that takes at least 2056 drawn ones.
    EXPECT_EQ(g_draws, count > 64 ? 2 : 1) << count;
    // The counting source gives every value but 255 in turn; the first piece takes them from the
    // start.
    uint8_t expected = 0;
    // The check stops at the first piece because the second starts wherever the first draw left
    // the counter, which depends on the number of spare bytes.
    for (size_t i = 0; i < std::min<size_t>(count, 64); ++i) {
      for (size_t k = 0; k < 32; ++k) {
        // After 254 comes 0 again. The last salt byte of record 7 is the 256th usable one and so
        // holds 0, not 255.
        if (expected == 255) expected = 0;
        ASSERT_EQ(records[i][5 + k], expected++) << count << " record " << i << " byte " << k;
      }
    }
  }
}

// A failure anywhere in a batch, in the first piece or a later one, leaves every record alone.
TEST(SetUserPWs, AFailureLeavesEveryRecordAlone) {
  struct Case {
    const char* what;
    size_t jobs;
    PasswordCrypto crypto;
    PasswordResult result;
  };
  const PasswordCrypto real = DefaultPasswordCrypto();
  // In the last case the first 64 records have their salts before the draw for the other 36 fails.
  // Those 64 must stay untouched too, so no record may be written until the whole batch has
  // succeeded.
  const Case cases[] = {
      {"no random, small batch", 5, {Failing, real.derive}, PasswordResult::kNoRandom},
      {"no key, small batch", 5, {real.random_bytes, NoKey}, PasswordResult::kNoKey},
      {"random fails late", 100, {FailingAfterOneDraw, real.derive}, PasswordResult::kNoRandom},
  };
  for (const Case& c : cases) {
    g_next = 0;
    // Without this reset FailingAfterOneDraw could fail on its first draw, and the late failure
    // would go untested.
    g_draws = 0;
    std::vector<Record> records(c.jobs);
    std::vector<PasswordJob> jobs;
    for (Record& r : records) {
      r.fill(0x11);
      jobs.push_back({"password", r});
    }
    EXPECT_EQ(SetUserPWs(c.crypto, jobs, 1000), c.result) << c.what;
    Record untouched;
    untouched.fill(0x11);
    for (const Record& r : records) EXPECT_EQ(r, untouched) << c.what;
  }
}

// A 1.12 user record with a password record the stage must not look at and an OldPassword.
ByteVec User112(uint32_t seed, const std::string& old_password) {
  ByteVec u = PatternedUser(seed);
  // Clears the length byte and the 15 characters of the field. The pattern would otherwise leave a
  // length above 127 there, which reads as a password; with length 0 the record has none.
  std::fill(u.begin() + 1412, u.begin() + 1428, 0);
  if (!old_password.empty()) PutString(u, 1412, old_password);
  return u;
}

// Built by appending: gcc 12 warns falsely about operator+ on a literal and a temporary.
std::string PasswordOf(size_t i) {
  std::string s = std::to_string(i);
  s.insert(0, 1, 'p');
  return s;
}

// Runs ConvertUserPasswords on the users.dat a test has written and keeps the console text in
// out_. Salts are drawn at random by default, so tests compute the expected key from the salt they
// find in the output.
class PasswordStage : public testing::UserFilesTest {
 protected:
  bool Convert(unsigned threads = 4) { return Convert(SystemFs(), threads); }
  // A conversion whose every file access goes through `fs`, its passwords hashed by `crypto`.
  bool Convert(FileSystem& fs, unsigned threads = 4,
               PasswordCrypto crypto = DefaultPasswordCrypto()) {
    // A test that converts twice then sees the text of its last run only.
    out_.clear();
    Console console(&out_, nullptr);
    RunContext run(console, crypto);
    return ConvertUserPasswords(Inst(fs), run, threads);
  }
  ByteVec New() { return ReadFile(Data("users.new")); }
};

// Covers a user without OldPassword, one with it, one whose length byte is past the field, and a
// second user with the same password.
TEST_F(PasswordStage, HashesOldPasswordsAndCopiesEverythingElse) {
  const ByteVec plain = User112(1, "");
  const ByteVec with = User112(2, "Pass");
  ByteVec overlong = User112(3, "");
  overlong[1412] = 200;  // cut to the 15 characters of the field
  for (size_t i = 0; i < 15; ++i) overlong[1413 + i] = static_cast<uint8_t>('a' + i);
  const ByteVec twin = User112(4, "Pass");
  WriteFile(Data("users.dat"), Join({plain, with, overlong, twin}));
  ASSERT_TRUE(Convert());
  EXPECT_EQ(out_, std::string(kTitle) + "Success\n");
  const ByteVec got = New();
  ASSERT_EQ(got.size(), 4 * testing::kUserSize);

  // Without an OldPassword the record is copied byte for byte, including whatever its password
  // record holds.
  EXPECT_EQ(RecordOf(got, 0), plain);
  const struct {
    size_t index;
    const ByteVec& before;
    std::string password;
  } hashed[] = {{1, with, "Pass"}, {2, overlong, "abcdefghijklmno"}, {3, twin, "Pass"}};
  for (const auto& h : hashed) {
    // The password record starts at byte 8 of the user, so its salt is at 13 and its key at 45,
    // ending before 109.
    const ByteVec rec = RecordOf(got, h.index);
    EXPECT_EQ(rec[8], 2);
    EXPECT_EQ(Slice(rec, 9, 4), (ByteVec{0xE8, 0x03, 0x00, 0x00}));
    const ByteVec salt = Slice(rec, 13, 32);
    EXPECT_EQ(std::count(salt.begin(), salt.end(), 255), 0);
    EXPECT_EQ(Slice(rec, 45, 64), ExpectedKey(h.password, salt.data())) << h.password;
    // Once hashed, the text is wiped, length byte included.
    EXPECT_EQ(Slice(rec, 1412, 16), ByteVec(16, 0));
    // Skips the two stretches checked above, 8 to 108 and 1412 to 1427; the rest must equal the
    // input.
    for (size_t i = 0; i < testing::kUserSize; ++i) {
      if (i >= 8 && i < 109) continue;
      if (i >= 1412 && i < 1428) continue;
      ASSERT_EQ(rec[i], h.before[i]) << "record " << h.index << " offset " << i;
    }
  }
  EXPECT_NE(Slice(RecordOf(got, 1), 13, 32), Slice(RecordOf(got, 3), 13, 32));
  // The case of the letters counts: "PASS" under the same salt must not give the stored key.
  EXPECT_NE(Slice(RecordOf(got, 1), 45, 64), ExpectedKey("PASS", RecordOf(got, 1).data() + 13));
}

// The first run clears the OldPassword fields, so the second finds nothing to hash and only
// copies. If it hashed again, new salts would change the bytes.
TEST_F(PasswordStage, RunOnItsOwnOutputChangesNothing) {
  WriteFile(Data("users.dat"), Join({User112(1, "one"), User112(2, ""), User112(3, "three")}));
  ASSERT_TRUE(Convert());
  const ByteVec first = New();
  WriteFile(Data("users.dat"), first);
  ASSERT_TRUE(Convert());
  EXPECT_EQ(New(), first);
}

// An empty file converts to an empty users.new. A missing one is no failure either, but gets its
// own message and no output.
TEST_F(PasswordStage, EmptyAndMissingFiles) {
  WriteFile(Data("users.dat"), {});
  EXPECT_TRUE(Convert());
  EXPECT_EQ(out_, std::string(kTitle) + "Success\n");
  EXPECT_TRUE(Exists(Data("users.new")));
  EXPECT_TRUE(New().empty());

  std::remove(Data("users.dat").c_str());
  // The output of the first half must go, or the last check would find it.
  std::remove(Data("users.new").c_str());
  EXPECT_TRUE(Convert());
  EXPECT_EQ(out_, std::string(kTitle) + "No database found\n");
  EXPECT_FALSE(Exists(Data("users.new")));
}

TEST_F(PasswordStage, ThreadCountDoesNotChangeTheOutput) {
  std::vector<ByteVec> users;
  // Every fourth user has no password, which leaves 90 to hash, more than one batch call derives
  // at once.
  for (uint32_t i = 0; i < 120; ++i) users.push_back(User112(i, i % 4 ? PasswordOf(i) : ""));
  WriteFile(Data("users.dat"), Join(users));
  ASSERT_TRUE(Convert(1));
  const ByteVec one = New();
  ASSERT_TRUE(Convert(7));
  const ByteVec many = New();
  ASSERT_EQ(one.size(), many.size());
  for (size_t i = 0; i < users.size(); ++i) {
    ByteVec a = RecordOf(one, i);
    ByteVec b = RecordOf(many, i);
    if (i % 4) {
      EXPECT_EQ(Slice(b, 45, 64), ExpectedKey(PasswordOf(i), b.data() + 13)) << i;
      // Salts, and with them keys, differ between two runs, so bytes 13 to 108 are blanked before
      // comparing. Bytes 8 to 12 hold fixed values and stay in the comparison.
      std::fill(a.begin() + 13, a.begin() + 109, 0);
      std::fill(b.begin() + 13, b.begin() + 109, 0);
    }
    EXPECT_EQ(a, b) << "record " << i;
  }
}

TEST_F(PasswordStage, FailuresLeaveNoNewFile) {
  const ByteVec file = Join({User112(1, "a"), User112(2, "b")});
  struct Case {
    const char* what;
    void (*arm)(FaultFileSystem&);
    PasswordCrypto crypto;
    const char* message;
  };
  const PasswordCrypto real = DefaultPasswordCrypto();
  // FailPath picks the file by its name, FailNth the operation by its turn. The last two cases
  // leave the file system alone and fail in the crypto functions instead.
  const Case cases[] = {
      {"open", [](FaultFileSystem& f) { f.FailPath("users.dat", EIO, Mask(FsOp::kOpen)); }, real,
       "UNABLE TO OPEN USERS.DAT"},
      {"create", [](FaultFileSystem& f) { f.FailPath("users.new", EIO, Mask(FsOp::kOpen)); }, real,
       "UNABLE TO CREATE USERS.NEW"},
      {"read", [](FaultFileSystem& f) { f.FailNth(1, EIO, false, Mask(FsOp::kRead)); }, real,
       "UNABLE TO READ USERS.DAT"},
      {"write", [](FaultFileSystem& f) { f.FailNth(1, ENOSPC, false, kWriteOps); }, real,
       "UNABLE TO WRITE USERS.NEW"},
      {"random", [](FaultFileSystem&) {}, {Failing, real.derive}, "UNABLE TO DRAW A PASSWORD SALT"},
      {"derive", [](FaultFileSystem&) {}, {real.random_bytes, NoKey}, "UNABLE TO HASH A PASSWORD"},
  };
  for (const Case& c : cases) {
    WriteFile(Data("users.dat"), file);
    // A new object for each case, so that no fault of an earlier one stays armed.
    FaultFileSystem faults;
    c.arm(faults);
    EXPECT_FALSE(Convert(faults, 4, c.crypto)) << c.what;
    EXPECT_EQ(out_, std::string(kTitle) + c.message + "\n") << c.what;
    // users.dat is still the only complete copy after a failure, so it must not have changed.
    EXPECT_EQ(ReadFile(Data("users.dat")), file) << c.what;
    EXPECT_FALSE(Exists(Data("users.new"))) << c.what;
  }
}

KeyedDigest::Mac MacOf(const KeyedDigest::Key& key, const ByteVec& file) {
  KeyedDigest digest(key);
  digest.Take(file.data(), file.size());
  const std::optional<KeyedDigest::Mac> mac = digest.Finish();
  // ASSERT_TRUE cannot be used in a function that returns a value, so a missing result is recorded
  // here and an all-zero one returned in its place.
  EXPECT_TRUE(mac.has_value());
  return mac.value_or(KeyedDigest::Mac{});
}

// Different seeds give different keys, standing for different conversions.
KeyedDigest::Key KeyOf(uint8_t seed) {
  KeyedDigest::Key key{};
  key.fill(seed);
  return key;
}

// users.dat is taken for the file the user conversion wrote only with exactly its bytes, all of
// them, read under the key of that conversion.
TEST_F(PasswordStage, TheUserFileCountsAsBuiltOnlyByteForByte) {
  const ByteVec file = Join({User112(1, "one"), User112(2, ""), User112(3, "three")});
  const BuiltUserFile built(KeyOf(1), MacOf(KeyOf(1), file), file.size(), 2);
  const std::string path = Data("users.dat");
  WriteFile(path, file);
  // The unchanged file must be accepted first; otherwise the refusals below would prove nothing.
  ASSERT_TRUE(StillBuilt(SystemFs(), built, path));
  // The bytes and the size are right, but the digest was made under key 1 and is checked under key
  // 2.
  EXPECT_FALSE(
      StillBuilt(SystemFs(), BuiltUserFile(KeyOf(2), MacOf(KeyOf(1), file), file.size(), 2), path))
      << "another key";

  struct Change {
    const char* what;
    void (*change)(ByteVec& file);
  };
  // Several of these keep the length of 4608 bytes, so a look at the size would not find them. The
  // byte in a password record is at 1536 + 58, inside the key of the second user.
  const Change changes[] = {
      {"the first byte", [](ByteVec& f) { f[0] ^= 0x01; }},
      {"the last byte", [](ByteVec& f) { f.back() ^= 0x80; }},
      {"a byte of a password record", [](ByteVec& f) { f[testing::kUserSize + 8 + 50] ^= 0x01; }},
      {"a field the stage copies", [](ByteVec& f) { f[2 * testing::kUserSize + 200] ^= 0x01; }},
      {"a trailing piece", [](ByteVec& f) { f.push_back(0); }},
      {"a record more", [](ByteVec& f) { f.insert(f.end(), f.begin(), f.begin() + 1536); }},
      {"the last record gone", [](ByteVec& f) { f.resize(f.size() - testing::kUserSize); }},
      {"the last byte gone", [](ByteVec& f) { f.pop_back(); }},
      {"two records swapped",
       [](ByteVec& f) {
         // The same bytes in another order: the digest has to depend on where a record stands.
         std::swap_ranges(f.begin(), f.begin() + testing::kUserSize,
                          f.begin() + testing::kUserSize);
       }},
      {"nothing left", [](ByteVec& f) { f.clear(); }},
  };
  for (const Change& c : changes) {
    ByteVec changed = file;
    c.change(changed);
    // Guards against a change without effect, such as swapping two equal records.
    ASSERT_NE(changed, file) << c.what;
    WriteFile(path, changed);
    EXPECT_FALSE(StillBuilt(SystemFs(), built, path)) << c.what;
  }

  // A file that cannot be read through is not taken for it either.
  WriteFile(path, file);
  ASSERT_TRUE(StillBuilt(SystemFs(), built, path));
  FaultFileSystem faults;
  // The first read succeeds, so the refusal has to come from a failure part of the way through,
  // which must not pass for the end of the file.
  faults.FailNth(2, EIO, false, Mask(FsOp::kRead));
  EXPECT_FALSE(StillBuilt(faults, built, path));
  // Shows that a second read did take place and failed.
  ASSERT_TRUE(faults.fired());
  ASSERT_EQ(std::remove(path.c_str()), 0);
  EXPECT_FALSE(StillBuilt(SystemFs(), built, path)) << "missing";
}

}  // namespace
}  // namespace upgrade
