// The user conversion followed by the password stage on one installation, as a run from a 1.10
// user file makes them: each password is derived once, by the user conversion, and the password
// stage keeps those records only while users.dat is byte for byte the file the user conversion of
// the same run wrote; any other file has every password derived again.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "convert/users/password.h"
#include "convert/users/user.h"
#include "support/console.h"
#include "support/file_system_wrapper.h"
#include "tests/convert/users/user_files.h"

namespace upgrade {
namespace {

using testing::ByteVec;
using testing::ExpectedKey;
using testing::Join;
using testing::PatternedUser;
using testing::PutString;
using testing::ReadFile;
using testing::RecordOf;
using testing::Slice;
using testing::WriteFile;

std::atomic<int> g_derives{0};
int CountingDerive(const unsigned char* pass, int len, const unsigned char* salt, int salt_len,
                   int iterations, unsigned char* key, int key_len) {
  ++g_derives;
  return DefaultPasswordCrypto().derive(pass, len, salt, salt_len, iterations, key, key_len);
}

constexpr size_t kUsers = 150;  // more than a batch holds, so that several threads get work

std::string TextOf(size_t i) {
  std::string text = "pw";
  text += std::to_string(i);
  return text;
}

// 1.10 records: every third user without a password.
ByteVec OldUsers() {
  std::vector<ByteVec> users;
  for (size_t i = 0; i < kUsers; ++i) {
    ByteVec u = PatternedUser(static_cast<uint32_t>(i));
    PutString(u, 70, i % 3 == 2 ? "" : TextOf(i));
    users.push_back(u);
  }
  return Join(users);
}

size_t WithPassword() {
  size_t n = 0;
  for (size_t i = 0; i < kUsers; ++i) n += i % 3 == 2 ? 0 : 1;
  return n;
}

class HashOnce : public testing::UserFilesTest {
 protected:
  // The user conversion on `inst` in `run`, its users.new put in place as the driver does.
  void ConvertUsers(const Installation& inst, RunContext& run) {
    WriteFile(Data("users.dat"), OldUsers());
    out_.clear();
    ASSERT_TRUE(ConvertUserBase(inst, run, 4));
    ASSERT_EQ(std::rename(Data("users.new").c_str(), Data("users.dat").c_str()), 0);
  }
  bool ConvertPasswords(const Installation& inst, RunContext& run) {
    out_.clear();
    return ConvertUserPasswords(inst, run, 4);
  }
  // The crypto of the program, its derivations counted in g_derives.
  static PasswordCrypto CountingCrypto() {
    return {DefaultPasswordCrypto().random_bytes, CountingDerive};
  }
  // Every record of users.new hashed from its text (`texts[i]`, "" for none) and cleared.
  void ExpectFinal(const std::vector<std::string>& texts) {
    const ByteVec got = ReadFile(Data("users.new"));
    ASSERT_EQ(got.size(), kUsers * testing::kUserSize);
    for (size_t i = 0; i < kUsers; ++i) {
      const ByteVec rec = RecordOf(got, i);
      EXPECT_EQ(Slice(rec, 1412, 16), ByteVec(16, 0)) << i;
      if (texts[i].empty()) {
        EXPECT_EQ(Slice(rec, 8, 101), ByteVec(101, 0)) << i;
        continue;
      }
      EXPECT_EQ(rec[8], 2) << i;
      EXPECT_EQ(Slice(rec, 9, 4), (ByteVec{0xE8, 0x03, 0x00, 0x00})) << i;
      EXPECT_EQ(Slice(rec, 45, 64), ExpectedKey(texts[i], rec.data() + 13)) << i;
    }
  }
  // Where the conversions' lines go: standard output in out_, standard error in err_.
  std::string err_;
  Console console_{&out_, &err_};

  std::vector<std::string> Texts() const {
    std::vector<std::string> texts;
    for (size_t i = 0; i < kUsers; ++i) texts.push_back(i % 3 == 2 ? "" : TextOf(i));
    return texts;
  }
};

TEST_F(HashOnce, ThePasswordStageKeepsTheRecordsOfTheSameRun) {
  RunContext run(console_, CountingCrypto());
  const Installation inst = Inst();
  g_derives = 0;
  ConvertUsers(inst, run);
  ASSERT_GT(WithPassword(), 0u);
  EXPECT_EQ(g_derives, static_cast<int>(WithPassword()));
  const ByteVec after_users = ReadFile(Data("users.dat"));

  g_derives = 0;
  ASSERT_TRUE(ConvertPasswords(inst, run));
  EXPECT_EQ(g_derives, 0);
  ExpectFinal(Texts());
  // The records are the very ones the user conversion wrote.
  const ByteVec got = ReadFile(Data("users.new"));
  for (size_t i = 0; i < kUsers; ++i) {
    EXPECT_EQ(Slice(RecordOf(got, i), 8, 101), Slice(RecordOf(after_users, i), 8, 101)) << i;
  }
}

// What the password stage finds is not, byte for byte, what the user conversion wrote, or it is
// not the run that wrote it: every password is derived again, from the text in OldPassword.
TEST_F(HashOnce, AnythingElseIsHashedAgain) {
  using Change = void (*)(RunContext & run, ByteVec & users, std::vector<std::string> & texts);
  struct Case {
    const char* what;
    Change between;
    bool other_run;
  };
  const Case cases[] = {
      {"another text of the same length in OldPassword",
       [](RunContext&, ByteVec& users, std::vector<std::string>& texts) {
         users[0 * testing::kUserSize + 1413] = 'P';
         texts[0] = "Pw0";
       },
       false},
      {"a password record changed",
       [](RunContext&, ByteVec& users, std::vector<std::string>&) {
         users[4 * testing::kUserSize + 8 + 40] ^= 0xFF;
       },
       false},
      {"a text where the user conversion left none",
       [](RunContext&, ByteVec& users, std::vector<std::string>& texts) {
         PutString(users, 2 * testing::kUserSize + 1412, "new");
         texts[2] = "new";
       },
       false},
      {"a field the stage copies",
       [](RunContext&, ByteVec& users, std::vector<std::string>&) {
         users[(kUsers - 1) * testing::kUserSize + 200] ^= 0x01;
       },
       false},
      {"two records swapped",
       [](RunContext&, ByteVec& users, std::vector<std::string>& texts) {
         std::swap_ranges(users.begin(), users.begin() + testing::kUserSize,
                          users.begin() + testing::kUserSize);
         std::swap(texts[0], texts[1]);
       },
       false},
      {"a trailing piece",
       [](RunContext&, ByteVec& users, std::vector<std::string>&) { users.push_back(0); }, false},
      {"the stage was put back",
       [](RunContext& run, ByteVec&, std::vector<std::string>&) { run.ForgetBuiltUsers(); }, false},
      {"another run", nullptr, true},
  };
  for (const Case& c : cases) {
    RunContext run(console_, CountingCrypto());
    const Installation inst = Inst();
    ConvertUsers(inst, run);
    ASSERT_NE(run.built_users(), nullptr) << c.what;
    const ByteVec built = ReadFile(Data("users.dat"));
    ByteVec users = built;
    std::vector<std::string> texts = Texts();
    if (c.between != nullptr) c.between(run, users, texts);
    ASSERT_TRUE(c.other_run || users != built || run.built_users() == nullptr) << c.what;
    WriteFile(Data("users.dat"), users);
    g_derives = 0;
    RunContext other_run(console_, CountingCrypto());
    ASSERT_TRUE(ConvertPasswords(inst, c.other_run ? other_run : run)) << c.what;
    // Every text the file now holds, each derived once.
    const auto with_text =
        std::count_if(texts.begin(), texts.end(), [](const std::string& t) { return !t.empty(); });
    EXPECT_EQ(g_derives, static_cast<int>(with_text)) << c.what;
    ExpectFinal(texts);
  }
}

// A file system on which users.dat is rewritten with other bytes as it is opened for the n-th time
// since Arm; with `fail_after`, every later open of it fails.
class RewriteOnOpen final : public FileSystemWrapper {
 public:
  RewriteOnOpen() : FileSystemWrapper(SystemFs()) {}
  void Arm(int nth, ByteVec bytes, bool fail_after = false) {
    nth_ = nth;
    bytes_ = std::move(bytes);
    fail_after_ = fail_after;
    opens_ = 0;
  }
  int Open(const std::string& path, OpenIntent intent, int* fd) override {
    if (path.ends_with("users.dat")) {
      ++opens_;
      if (opens_ == nth_) WriteFile(path, bytes_);
      if (fail_after_ && opens_ > nth_) return EIO;
    }
    return FileSystemWrapper::Open(path, intent, fd);
  }
  int opens() const { return opens_; }

 private:
  int nth_ = 0;
  ByteVec bytes_;
  bool fail_after_ = false;
  int opens_ = 0;
};

// users.dat changes after the password stage found it as the user conversion wrote it, before
// the stage reads it to convert it: the stage sees that what it read is not what it checked and
// converts the file again from the start, deriving every password from the text it now holds.
TEST_F(HashOnce, AChangeAfterTheCheckIsCaughtAndHashedAgain) {
  RunContext run(console_, CountingCrypto());
  RewriteOnOpen fs;
  const Installation inst(fs, header_);
  ConvertUsers(inst, run);
  ASSERT_NE(run.built_users(), nullptr);
  ByteVec users = ReadFile(Data("users.dat"));
  std::vector<std::string> texts = Texts();
  users[3 * testing::kUserSize + 1413] = 'P';
  texts[3] = "Pw3";
  ASSERT_NE(texts[3], Texts()[3]);

  // The first open is the check, the second the conversion.
  fs.Arm(2, users);
  g_derives = 0;
  err_.clear();
  ASSERT_TRUE(ConvertPasswords(inst, run));
  const std::string errors = err_;
  ASSERT_EQ(fs.opens(), 3) << "checked, converted, converted again";
  EXPECT_EQ(out_, "Updating User records to 1.12 : Success\n");
  EXPECT_EQ(errors,
            "upgrade: data/users.dat changed while its passwords were converted: it was converted "
            "again from the start, every password hashed from its text\n");
  EXPECT_EQ(g_derives, static_cast<int>(WithPassword()));
  ExpectFinal(texts);
}

// The same change, and the conversion from the start then fails: standard error does not say that
// the file was converted again, the stage fails for its own reason.
TEST_F(HashOnce, AFailedConversionAgainIsNotReportedAsDone) {
  RunContext run(console_, DefaultPasswordCrypto());
  RewriteOnOpen fs;
  const Installation inst(fs, header_);
  ConvertUsers(inst, run);
  ASSERT_NE(run.built_users(), nullptr);
  ByteVec users = ReadFile(Data("users.dat"));
  users[3 * testing::kUserSize + 1413] = 'P';
  fs.Arm(2, users, true);
  err_.clear();
  EXPECT_FALSE(ConvertPasswords(inst, run));
  const std::string errors = err_;
  ASSERT_EQ(fs.opens(), 3) << "checked, converted, converted again";
  EXPECT_EQ(errors, "");
  EXPECT_NE(out_.find("UNABLE TO OPEN USERS.DAT"), std::string::npos) << out_;
}

// The password stage consumes what it was given: run again on the same installation (the word
// PASSWORD after restoring the texts), it derives every password.
TEST_F(HashOnce, ASecondPasswordStageHashesAgain) {
  RunContext run(console_, CountingCrypto());
  const Installation inst = Inst();
  ConvertUsers(inst, run);
  const ByteVec after_users = ReadFile(Data("users.dat"));
  ASSERT_TRUE(ConvertPasswords(inst, run));
  WriteFile(Data("users.dat"), after_users);
  g_derives = 0;
  ASSERT_TRUE(ConvertPasswords(inst, run));
  EXPECT_EQ(g_derives, static_cast<int>(WithPassword()));
  ExpectFinal(Texts());
}

}  // namespace
}  // namespace upgrade
