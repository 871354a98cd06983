// The dry run in the program itself, behind the file layer: which operations it makes, and its
// answer when a file system has too little room.
#include "driver/check.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "convert/dry_run.h"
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
    CaptureOutput capture(out);
    status = RunCheck(opens, ProductionChain());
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
    CaptureOutput capture(out);
    status = RunCheck(fs, ProductionChain());
  }
  out = testing::Unwrapped(out);
  EXPECT_EQ(status, 1);
  EXPECT_NE(out.find(" 2.9 KiB (3000 bytes) free, a run needs up to "), std::string::npos) << out;
  EXPECT_NE(out.find(": NOT ENOUGH SPACE\n"), std::string::npos) << out;
  EXPECT_EQ(out.substr(out.size() - 28), "A run would not go through.\n");
}

}  // namespace
}  // namespace upgrade
