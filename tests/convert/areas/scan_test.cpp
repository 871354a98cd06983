#include "convert/areas/scan.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "support/dates.h"
#include "support/file_system_wrapper.h"
#include "tests/convert/areas/area_fixture.h"
#include "tests/testing/fault_file_system.h"
#include "tests/testing/fault_loop.h"

namespace upgrade {
namespace {

using testing::AreaTest;
using testing::ByteVec;
using testing::Concat;
using testing::Exists;
using testing::FaultLoop;
using testing::FaultRun;
using testing::FileBase;
using testing::GetI32;
using testing::MakeDir;
using testing::MessageBase;
using testing::PutI32;
using testing::ReadFile;
using testing::Slice;
using testing::Users;
using testing::WriteFile;

constexpr const char* kTitle = "Updating Msg/File scan settings to 1.12 : ";

// Old message scan records: Scan1, Scan2 per user.
ByteVec MsgScans(std::initializer_list<std::pair<uint8_t, uint8_t>> recs) {
  ByteVec out;
  for (auto [a, b] : recs) {
    out.push_back(a);
    out.push_back(b);
  }
  return out;
}

// Old file scan records: Scan, then ScanDate int32.
ByteVec FileScans(std::initializer_list<std::pair<uint8_t, int32_t>> recs) {
  ByteVec out;
  for (auto [scan, date] : recs) {
    ByteVec rec(5);
    rec[0] = scan;
    PutI32(rec, 1, date);
    out.insert(out.end(), rec.begin(), rec.end());
  }
  return out;
}

constexpr int32_t kDate1 = 0x3CCF6DAF;
constexpr int32_t kDate2 = 0x00210000;

class Scans : public AreaTest {
 protected:
  Scans() {
    MakeDir("msgs");
    // Eight users; the first has PermIdx 42.
    WriteFile("data/users.dat", Users({42, 101, 102, 103, 104, 105, 106, 107}));
    WriteFile("data/mbases.dat",
              Concat({MessageBase("msgs/", "m1", 1, 0), MessageBase("msgs/", "m2", 2, 1),
                      MessageBase("msgs/", "m3", 0, 2)}));
    WriteFile("data/fbases.dat", Concat({FileBase("f1", 2), FileBase("f2", 0)}));
    // m1: five records and a byte that is no record; the third user stored Scan1 0.
    WriteFile("msgs/m1.scn",
              Concat({MsgScans({{1, 1}, {0, 1}, {0, 0}, {1, 0}, {0, 3}}), ByteVec{9}}));
    WriteFile("msgs/m2.scn", MsgScans({{0, 0}, {1, 0}, {0, 1}, {3, 3}, {0, 0}, {1, 1}, {0, 0}}));
    // m3 has no scan file. f1: two stored users, the first with Scan 2.
    WriteFile("data/f1.scn", FileScans({{2, kDate1}, {0, kDate2}}));
  }
};

TEST_F(Scans, EveryUserGetsARecord) {
  const int32_t before = CurDateDos();
  ASSERT_TRUE(Run(UpdateSCN112));
  const int32_t after = CurDateDos();
  EXPECT_EQ(out_, std::string(kTitle) + "OK\n");
  const int32_t perm[] = {42, 101, 102, 103, 104, 105, 106, 107};

  // Message scan records: PermIdx at 0, Scan1 at 4, Scan2 at 5.
  const ByteVec m1 = ReadFile("msgs/m1.scn");
  ASSERT_EQ(m1.size(), 48u);
  const uint8_t m1_expected[8][2] = {{1, 1}, {0, 1}, {0, 0}, {1, 0},
                                     {0, 3}, {1, 0}, {1, 0}, {1, 0}};
  for (int n = 0; n < 8; ++n) {
    EXPECT_EQ(GetI32(m1, n * 6), perm[n]);
    EXPECT_EQ(m1[n * 6 + 4], m1_expected[n][0]) << "user " << n + 1;
    EXPECT_EQ(m1[n * 6 + 5], m1_expected[n][1]) << "user " << n + 1;
  }
  EXPECT_EQ(Slice(m1, 0, 4), (ByteVec{0x2A, 0, 0, 0}));

  // m2: DefaultScan1 2 overrides every stored Scan1; user 8 has no record and gets 2, 1.
  const ByteVec m2 = ReadFile("msgs/m2.scn");
  ASSERT_EQ(m2.size(), 48u);
  const uint8_t m2_scan2[8] = {0, 0, 1, 3, 0, 1, 0, 1};
  for (int n = 0; n < 8; ++n) {
    EXPECT_EQ(m2[n * 6 + 4], 2) << "user " << n + 1;
    EXPECT_EQ(m2[n * 6 + 5], m2_scan2[n]) << "user " << n + 1;
  }

  // m3: no old file, every user the defaults 0, 2.
  const ByteVec m3 = ReadFile("msgs/m3.scn");
  ASSERT_EQ(m3.size(), 48u);
  for (int n = 0; n < 8; ++n) EXPECT_EQ(Slice(m3, n * 6 + 4, 2), (ByteVec{0, 2}));

  // File scan records: PermIdx at 0, Scan at 4, ScanDate at 5.
  const ByteVec f1 = ReadFile("data/f1.scn");
  ASSERT_EQ(f1.size(), 72u);
  EXPECT_EQ(Slice(f1, 0, 4), (ByteVec{0x2A, 0, 0, 0}));
  EXPECT_EQ(f1[4], 2) << "a stored 2 is kept";
  EXPECT_EQ(GetI32(f1, 5), kDate1);
  EXPECT_EQ(f1[9 + 4], 0);
  EXPECT_EQ(GetI32(f1, 9 + 5), kDate2);
  for (int n = 2; n < 8; ++n) {
    EXPECT_EQ(GetI32(f1, n * 9), perm[n]);
    EXPECT_EQ(f1[n * 9 + 4], 1) << "DefaultScan 2 counts as 1 for a user without a record";
    const int32_t date = GetI32(f1, n * 9 + 5);
    EXPECT_GE(date, before);
    EXPECT_LE(date, after);
  }
  const ByteVec f2 = ReadFile("data/f2.scn");
  ASSERT_EQ(f2.size(), 72u);
  EXPECT_EQ(f2[7 * 9 + 4], 0);
  EXPECT_EQ(GetI32(f2, 7 * 9), 107);

  for (const char* temp :
       {"msgs/m1.newscn", "msgs/m2.newscn", "msgs/m3.newscn", "data/f1.newscn", "data/f2.newscn"}) {
    EXPECT_FALSE(Exists(temp)) << temp;
  }
}

// The settings of a single user, read by number.
TEST_F(Scans, SettingsOfOneUser) {
  const ByteVec m1 = MessageBase("msgs/", "m1", 1, 0);
  const ByteVec m2 = MessageBase("msgs/", "m2", 2, 1);
  struct MsgCase {
    const ByteVec& base;
    int32_t n;
    uint8_t scan1, scan2;
  };
  const MsgCase msg_cases[] = {
      {m1, 3, 0, 0}, {m1, 5, 0, 3}, {m1, 6, 1, 0}, {m1, 0, 1, 0}, {m2, 4, 2, 3}, {m2, 9, 2, 1},
  };
  for (const MsgCase& c : msg_cases) {
    MsgScan s = GetMsgScan(Inst(), c.base.data(), c.n);
    EXPECT_EQ(s.scan1, c.scan1) << c.n;
    EXPECT_EQ(s.scan2, c.scan2) << c.n;
  }
  const ByteVec f1 = FileBase("f1", 2);
  FileScan stored = GetFileScan(Inst(), f1.data(), 1);
  EXPECT_EQ(stored.scan, 2);
  EXPECT_EQ(stored.scan_date, kDate1);
  FileScan missing = GetFileScan(Inst(), f1.data(), 3);
  EXPECT_EQ(missing.scan, 1);
}

TEST_F(Scans, EmptyUserFileEmptiesEveryScanFile) {
  WriteFile("data/users.dat", {});
  ASSERT_TRUE(Run(UpdateSCN112));
  for (const char* scan :
       {"msgs/m1.scn", "msgs/m2.scn", "msgs/m3.scn", "data/f1.scn", "data/f2.scn"}) {
    ASSERT_TRUE(Exists(scan)) << scan;
    EXPECT_EQ(ReadFile(scan).size(), 0u) << scan;
  }
}

// Without one of the three files the routine fails before any scan file is touched, and prints
// nothing after its title.
TEST_F(Scans, MissingListsTouchNothing) {
  const ByteVec m1 = ReadFile("msgs/m1.scn");
  const ByteVec users = ReadFile("data/users.dat");
  for (const char* missing : {"data/users.dat", "data/mbases.dat", "data/fbases.dat"}) {
    const ByteVec kept = ReadFile(missing);
    std::remove(missing);
    EXPECT_FALSE(Run(UpdateSCN112)) << missing;
    EXPECT_EQ(out_, kTitle);
    EXPECT_EQ(ReadFile("msgs/m1.scn"), m1);
    EXPECT_FALSE(Exists("msgs/m3.scn"));
    EXPECT_FALSE(Exists("msgs/m1.newscn"));
    WriteFile(missing, kept);
  }
}

// A base without a scan file whose new one cannot be created only gets the message; one whose
// stored settings would stay in the old layout fails the conversion.
TEST_F(Scans, TemporaryFileThatCannotBeCreated) {
  const ByteVec m1 = ReadFile("msgs/m1.scn");
  {
    FaultFileSystem faults;
    faults.FailPath("m3.newscn", EIO, Mask(FsOp::kOpen));
    EXPECT_TRUE(Run(faults, UpdateSCN112));
    EXPECT_EQ(out_, std::string(kTitle) + "CANNOT CREATE NEW SCAN FILE\nOK\n");
    EXPECT_FALSE(Exists("msgs/m3.scn"));
    EXPECT_EQ(ReadFile("msgs/m2.scn").size(), 48u);
  }
  WriteFile("msgs/m1.scn", m1);
  FaultFileSystem faults;
  faults.FailPath("m1.newscn", EIO, Mask(FsOp::kOpen));
  EXPECT_FALSE(Run(faults, UpdateSCN112));
  EXPECT_EQ(out_, std::string(kTitle) + "CANNOT CREATE NEW SCAN FILE\n");
  EXPECT_EQ(ReadFile("msgs/m1.scn"), m1);
}

// A scan file that is there but cannot be opened is not replaced by defaults: the routine
// fails and the file keeps its settings.
TEST_F(Scans, UnopenableScanFileIsKept) {
  const ByteVec m1 = ReadFile("msgs/m1.scn");
  FaultFileSystem faults;
  faults.FailPath("m1.scn", EIO, Mask(FsOp::kOpen));
  EXPECT_FALSE(Run(faults, UpdateSCN112));
  EXPECT_EQ(out_, std::string(kTitle) + "UNABLE TO OPEN M1.SCN\n");
  faults.Clear();
  EXPECT_EQ(ReadFile("msgs/m1.scn"), m1);
  EXPECT_FALSE(Exists("msgs/m1.newscn"));
}

// Every operation fails in turn: each scan file holds either its old or its complete new bytes;
// a failed run prints at most one failure message after the title, and a run that succeeds
// without a message has converted every file.
// Watches the flushes and renames of the new scan files.
class FlushWatch : public FileSystemWrapper {
 public:
  FlushWatch() : FileSystemWrapper(SystemFs()) {}

  int Open(const std::string& path, OpenIntent intent, int* fd) override {
    const int err = FileSystemWrapper::Open(path, intent, fd);
    if (err == 0 && path.ends_with(".newscn")) temps_[*fd] = path;
    return err;
  }
  int Close(int fd) override {
    if (auto it = temps_.find(fd); it != temps_.end()) {
      closed_at_[it->second] = ++tick_;
      temps_.erase(it);
    }
    return FileSystemWrapper::Close(fd);
  }
  int Sync(int fd) override {
    if (temps_.count(fd) != 0) ++temp_fsyncs;
    return FileSystemWrapper::Sync(fd);
  }
  int SyncFileSystem(const std::string& dir) override {
    ++syncfs_calls;
    last_syncfs_ = ++tick_;
    return FileSystemWrapper::SyncFileSystem(dir);
  }
  int Rename(const std::string& from, const std::string& to) override {
    ++renames;
    // The new content has to be on disk before it takes the old file's name.
    if (!closed_at_.count(from) || last_syncfs_ < closed_at_[from]) unflushed_renames.push_back(to);
    return FileSystemWrapper::Rename(from, to);
  }
  int SyncDir(const std::string& dir) override {
    ++dir_syncs;
    return FileSystemWrapper::SyncDir(dir);
  }

  int temp_fsyncs = 0;
  int syncfs_calls = 0;
  int renames = 0;
  int dir_syncs = 0;
  std::vector<std::string> unflushed_renames;

 private:
  std::map<int, std::string> temps_;
  std::map<std::string, uint64_t> closed_at_;
  uint64_t tick_ = 0;
  uint64_t last_syncfs_ = 0;
};

// Five scan files in two directories of one file system: all written, one flush of the file
// system, then the renames. The renames reach the disk with the driver's flush of the stage's
// files, so the conversion flushes no directory of its own.
TEST_F(Scans, NewScanFilesAreFlushedInOnePassBeforeTheyReplaceTheOldOnes) {
  FlushWatch watch;
  ASSERT_TRUE(Run(watch, UpdateSCN112));
  EXPECT_EQ(out_, std::string(kTitle) + "OK\n");
  EXPECT_EQ(watch.renames, 5);
  EXPECT_EQ(watch.temp_fsyncs, 0);
  EXPECT_EQ(watch.syncfs_calls, 1);
  EXPECT_TRUE(watch.unflushed_renames.empty()) << watch.unflushed_renames.front();
  EXPECT_EQ(watch.dir_syncs, 0);
}

// Two bases that name one scan file: the second reads it as the first one left it, as when each
// base was put in place on its own.
TEST_F(Scans, ABaseThatSharesAScanFileReadsItConverted) {
  WriteFile("data/mbases.dat",
            Concat({MessageBase("msgs/", "m1", 1, 0), MessageBase("msgs/", "m1", 1, 0)}));
  ASSERT_TRUE(Run(UpdateSCN112));
  EXPECT_EQ(out_, std::string(kTitle) + "OK\n");
  const ByteVec m1 = ReadFile("msgs/m1.scn");
  ASSERT_EQ(m1.size(), 48u);
  EXPECT_FALSE(Exists("msgs/m1.newscn"));
}

TEST_F(Scans, NoFaultLeavesAnIncompleteScanFile) {
  // Stored records for every user of the file bases keep the run's own clock out of the bytes.
  const ByteVec f_old = FileScans({{1, 1}, {0, 2}, {1, 3}, {2, 4}, {0, 5}, {1, 6}, {1, 7}, {0, 8}});
  WriteFile("data/f1.scn", f_old);
  WriteFile("data/f2.scn", f_old);
  const char* files[] = {"msgs/m1.scn", "msgs/m2.scn", "msgs/m3.scn", "data/f1.scn", "data/f2.scn"};
  std::vector<ByteVec> old_bytes;
  for (const char* f : files) old_bytes.push_back(Exists(f) ? ReadFile(f) : ByteVec{});
  ASSERT_TRUE(Run(UpdateSCN112));
  std::vector<ByteVec> new_bytes;
  for (const char* f : files) new_bytes.push_back(ReadFile(f));
  for (bool sticky : {false, true}) {
    bool ok = false;
    const uint64_t fired = FaultLoop(
        {.sticky = sticky, .limit = 300},
        [&](FaultFileSystem& faults) {
          for (size_t i = 0; i < 5; ++i) {
            if (i == 2) {
              std::remove(files[i]);
            } else {
              WriteFile(files[i], old_bytes[i]);
            }
          }
          ok = Run(faults, UpdateSCN112);
        },
        [&](const FaultRun& run) {
          bool all_new = true;
          for (size_t i = 0; i < 5; ++i) {
            const bool present = Exists(files[i]);
            const ByteVec now = present ? ReadFile(files[i]) : ByteVec{};
            const bool is_old = i == 2 ? !present : now == old_bytes[i];
            EXPECT_TRUE(is_old || now == new_bytes[i]) << files[i] << " op " << run.n;
            all_new = all_new && now == new_bytes[i];
          }
          if (!ok) {
            // The messages of bases without settings whose temporary file could not be
            // created, then at most the one failure that ended the run.
            std::string rest = out_.substr(std::string(kTitle).size());
            const std::string skipped = "CANNOT CREATE NEW SCAN FILE\n";
            while (rest.starts_with(skipped)) rest.erase(0, skipped.size());
            const bool one_failure =
                rest.starts_with("UNABLE TO ") && rest.find('\n') == rest.size() - 1;
            EXPECT_TRUE(rest.empty() || one_failure) << "op " << run.n << ": " << rest;
          } else if (out_ == std::string(kTitle) + "OK\n") {
            EXPECT_TRUE(all_new) << "op " << run.n;
          }
          if (!sticky) {
            for (const char* t : {"msgs/m1.newscn", "msgs/m3.newscn", "data/f2.newscn"}) {
              EXPECT_FALSE(Exists(t)) << t << " op " << run.n;
            }
          }
        });
    EXPECT_GT(fired, 0u) << sticky;
  }
}

}  // namespace
}  // namespace upgrade
