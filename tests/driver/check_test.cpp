// The dry run in the program itself, behind the file layer: which operations it makes, its
// answer when a file system has too little room, and the files as the stages before a
// conversion leave them.
#include "driver/check.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "convert/dry_run.h"
#include "convert/record_copy.h"
#include "support/console.h"
#include "support/file_system_wrapper.h"
#include "tests/testing/config_file.h"
#include "tests/testing/expected_output.h"
#include "tests/testing/fault_file_system.h"

namespace upgrade {
namespace {

using testing::ByteVec;
using testing::MakeConfig;
using testing::MakeDir;
using testing::SnapshotTree;
using testing::TempDir;
using testing::WriteFile;

// An installation at 1.12 A37: two users, one message base, one server.
void WriteInstallation(const TempDir& dir) {
  MakeDir("data");
  WriteFile("farlon.dat", MakeConfig("1.12 A37", dir / "data/", dir.path()));
  ByteVec users(2 * 1536, 0);
  testing::PutString(users, 70, "secret");  // 1.10 password text at 70
  WriteFile("data/users.dat", users);
  WriteFile("data/mbases.dat", ByteVec(640, 0));
  WriteFile("data/servers.dat", ByteVec(128, 0));
}

// Counts the opens that could write: a check must work for a user who may only read.
class WritingOpens final : public FileSystemWrapper {
 public:
  using FileSystemWrapper::FileSystemWrapper;
  int Open(const std::string& path, OpenIntent intent, int* fd) override {
    if (intent.writes()) writing.push_back(path);
    ++opens;
    return FileSystemWrapper::Open(path, intent, fd);
  }
  std::vector<std::string> writing;
  int opens = 0;
};

TEST(Check, MakesNoOperationThatChangesAFile) {
  TempDir dir;
  WriteInstallation(dir);
  const auto before = SnapshotTree(dir.path());
  FaultFileSystem fs;
  WritingOpens opens(fs);
  std::string out;
  int status = -1;
  {
    Console console(&out, nullptr);
    status = RunCheck(opens, ProductionChain(), console);
  }
  out = testing::Unwrapped(out);
  EXPECT_EQ(status, 0) << out;
  for (FsOp op : {FsOp::kWrite, FsOp::kWriteAt, FsOp::kTruncate, FsOp::kSync, FsOp::kSetMode,
                  FsOp::kSetOwner, FsOp::kUnlink, FsOp::kRename, FsOp::kLink, FsOp::kSetMTime,
                  FsOp::kSyncDir, FsOp::kMakeDir}) {
    EXPECT_EQ(fs.count(op), 0u) << static_cast<int>(op);
  }
  EXPECT_GT(fs.count(FsOp::kSpace), 0u);
  // farlon.dat, the user file (read whole for its passwords) and the data files looked at.
  EXPECT_GT(opens.opens, 3);
  EXPECT_EQ(opens.writing, std::vector<std::string>{});
  EXPECT_EQ(SnapshotTree(dir.path()), before);
  EXPECT_NE(out.find("hashes the passwords of 1 user\n"), std::string::npos) << out;
  // The password stage keeps what the user conversion of the same run hashed.
  EXPECT_NE(out.find("keeps the password records the user conversion built for 1 user: hashes "
                     "none again\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("\nPasswords a run would hash: 1.\n"), std::string::npos) << out;
}

TEST(Check, SizesReadAsPeopleReadThem) {
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "0 bytes"},
      {1, "1 byte"},
      {1023, "1023 bytes"},
      {1024, "1.0 KiB (1024 bytes)"},
      {1535, "1.4 KiB (1535 bytes)"},  // cut, never rounded up
      {1536, "1.5 KiB (1536 bytes)"},
      {1048575, "1023.9 KiB (1048575 bytes)"},
      {5u << 20, "5.0 MiB (5242880 bytes)"},
      {uint64_t{3} << 30, "3.0 GiB (3221225472 bytes)"},
      {uint64_t{2} << 40, "2.0 TiB (2199023255552 bytes)"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(SizeText(bytes), text);
}

TEST(Check, TooLittleSpaceIsARunThatWouldNotGoThrough) {
  TempDir dir;
  WriteInstallation(dir);
  FaultFileSystem fs;
  // The new user file alone needs two records of 1536 bytes.
  fs.LimitSpace(3000);
  std::string out;
  int status = -1;
  {
    Console console(&out, nullptr);
    status = RunCheck(fs, ProductionChain(), console);
  }
  out = testing::Unwrapped(out);
  EXPECT_EQ(status, 1);
  EXPECT_NE(out.find(" 2.9 KiB (3000 bytes) free, a run needs up to "), std::string::npos) << out;
  EXPECT_NE(out.find(": NOT ENOUGH SPACE\n"), std::string::npos) << out;
  EXPECT_EQ(out.substr(out.size() - 28), "A run would not go through.\n");
}

// The report of a check of the installation in the current directory with `chain`, long lines
// joined again.
std::string CheckReport(const Chain& chain) {
  std::string out;
  {
    Console console(&out, nullptr);
    EXPECT_EQ(RunCheck(SystemFs(), chain, console), 0) << out;
  }
  return testing::Unwrapped(out);
}

// The lines of the stage from `entry`, up to the next stage's.
std::string StageOf(const std::string& report, const std::string& entry) {
  const size_t at = report.find("\nFrom " + entry + " to ");
  if (at == std::string::npos) return "";
  const size_t end = report.find("\nFrom ", at + 1);
  return report.substr(at + 1, end == std::string::npos ? std::string::npos : end - at);
}

constexpr size_t kUser = 1536;

// The password stage converts users.dat as the user conversion of the same run leaves it: its
// whole records, the trailing piece dropped, with the password records built there.
TEST(Check, ThePasswordStageCountsTheUserFileTheUserConversionWrites) {
  TempDir dir;
  WriteInstallation(dir);
  constexpr size_t kUsers = 5;
  constexpr size_t kPiece = 700;
  ByteVec users(kUsers * kUser + kPiece, 0);
  for (size_t n : {0u, 2u, 3u}) testing::PutString(users, n * kUser + 70, "secret");
  WriteFile("data/users.dat", users);
  const std::string data = dir / "data/";

  const std::string report = CheckReport(ProductionChain());
  const std::string users_stage = StageOf(report, "1.12 A37");
  EXPECT_NE(users_stage.find("    reads " + data + "users.dat: 5 records\n"), std::string::npos)
      << report;
  EXPECT_NE(users_stage.find("    hashes the passwords of 3 users\n"), std::string::npos) << report;
  const std::string password_stage = StageOf(report, "1.12 A39");
  EXPECT_NE(password_stage.find("    reads " + data +
                                "users.dat as the user conversion writes it: 5 records\n" +
                                "    writes " + data + "users.new: 5 records\n" +
                                "    keeps the password records the user conversion built for 3 "
                                "users: hashes none again\n"),
            std::string::npos)
      << report;
  // The piece is dropped once, by the user conversion: the password stage meets none.
  const std::string piece = data +
                            "users.dat: a trailing piece of 700 bytes, shorter than one record "
                            "of 1536, would be dropped\n";
  EXPECT_NE(report.find(piece), std::string::npos) << report;
  EXPECT_EQ(report.find(piece), report.rfind(piece)) << report;
  EXPECT_NE(report.find("\nPasswords a run would hash: 3.\n"), std::string::npos) << report;
}

// A stage after the last that widens the server records again, as a later version might: it
// reads servers.dat as the stage before it writes the file, three records of 384 bytes, not as
// the three records of 128 bytes that lie there before the run.
constexpr uint32_t kServer112 = 128;
constexpr uint32_t kServer = 384;
constexpr RecordCopy kWiden{.title = "Widening Server records : ",
                            .old_name = "servers.dat",
                            .new_name = "servers.new",
                            .old_size = kServer,
                            .new_size = 512,
                            .missing_word = "File not found"};
bool NoRun(const Installation&, RunContext&) {
  return false;
}
constexpr Conversion kWidenServers{kWiden.title, "servers, widened", nullptr, CheckCopy<kWiden>,
                                   NoRun,        "servers"};
constexpr const Conversion* kWidening[] = {&kWidenServers};

TEST(Check, AStageReadsTheFilesAsTheStagesBeforeItLeaveThem) {
  TempDir dir;
  WriteInstallation(dir);
  constexpr size_t kServers = 3;
  static_assert(kServers * kServer112 / kServer != kServers,
                "the servers as they lie before the run give another count");
  WriteFile("data/servers.dat", ByteVec(kServers * kServer112, 0));
  const std::string data = dir / "data/";
  std::vector<Stage> stages(ProductionChain().stages.begin(), ProductionChain().stages.end());
  const std::string last(stages.back().next);
  stages.push_back({last, "later", kWidening, OnFailure::kStop});
  const Chain chain{stages, ProductionChain().password};

  const std::string report = CheckReport(chain);
  const std::string widened = StageOf(report, last);
  EXPECT_NE(widened.find("  servers, widened\n    reads " + data +
                         "servers.dat: 3 records\n    writes " + data + "servers.new: 3 records\n"),
            std::string::npos)
      << report;
  EXPECT_EQ(report.find("servers.dat: a trailing piece"), std::string::npos) << report;
}

}  // namespace
}  // namespace upgrade
