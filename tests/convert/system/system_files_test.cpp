// What the theme, server and event conversions share: whole records only, the missing file, and
// every failure of the file system ending the copy without an incomplete file taking the place of
// a complete one.
#include <errno.h>
#include <gtest/gtest.h>

#include <cstdio>

#include "convert/system/system.h"
#include "tests/convert/system/system_fixture.h"
#include "tests/testing/fault_file_system.h"
#include "tests/testing/fault_loop.h"

namespace upgrade {
namespace {

using testing::ByteVec;
using testing::Exists;
using testing::FaultLoop;
using testing::FaultRun;
using testing::Patterned;
using testing::ReadFile;
using testing::Repeat;
using testing::WriteFile;

struct SystemRoutine {
  const char* name;
  bool (*run)(const Installation&, RunContext&);
  std::string title;
  std::string old_file;
  std::string new_file;
  std::string result_file;  // where the new records are found afterwards
  size_t old_size;
  size_t new_size;
  std::string missing;  // words after the title when the old file does not exist
  bool missing_result;
  std::string cannot_open;
  std::string cannot_create;
  std::string cannot_read;
  std::string cannot_write;
  std::string done;
};

const SystemRoutine kConversions[] = {
    {"theme", UpdateTheme112, "Updating Theme definitions: 1.10 -> 1.12 : ", "theme.dat",
     "theme.new", "theme.dat", 768, 576, "Unable to open theme.dat", false,
     "Unable to open theme.dat", "UNABLE TO CREATE THEME.NEW", "UNABLE TO READ THEME.DAT",
     "UNABLE TO WRITE THEME.NEW", "DONE"},
    {"servers", Update112Servers, "Updating Server records to 1.12 : ", "servers.dat",
     "servers.new", "servers.new", 128, 384, "File not found", true, "UNABLE TO OPEN DATA FILE",
     "UNABLE TO CREATE SERVERS.NEW", "UNABLE TO READ SERVERS.DAT", "UNABLE TO WRITE SERVERS.NEW",
     "Success"},
    {"events", Update112Events, "Updating Event records to 1.12 : ", "event.dat", "event.new",
     "event.new", 412, 640, "File not found", true, "UNABLE TO OPEN DATA FILE",
     "UNABLE TO CREATE EVENT.NEW", "UNABLE TO READ EVENT.DAT", "UNABLE TO WRITE EVENT.NEW",
     "Success"},
};

class SystemConversions : public testing::SystemFiles {
 protected:
  static std::string Data(const std::string& name) { return "data/" + name; }

  // Converts `old_bytes` without faults; returns the new records.
  ByteVec Clean(const SystemRoutine& c, const ByteVec& old_bytes) {
    WriteFile(Data(c.old_file), old_bytes);
    EXPECT_TRUE(Run(c.run)) << c.name;
    ByteVec result = ReadFile(Data(c.result_file));
    std::remove(Data(c.new_file).c_str());
    return result;
  }

  // The old file stays as it was and no new file is left.
  void ExpectUntouched(const SystemRoutine& c, const ByteVec& old_bytes, const std::string& words) {
    EXPECT_EQ(out_, c.title + words + "\n") << c.name;
    EXPECT_EQ(ReadFile(Data(c.old_file)), old_bytes) << c.name;
    EXPECT_FALSE(Exists(Data(c.new_file))) << c.name;
  }
};

TEST_F(SystemConversions, WholeRecordsOnly) {
  struct Case {
    const char* name;
    size_t old_bytes;
    size_t new_bytes;
  };
  const Case cases[] = {
      {"theme", 0, 0},     {"theme", 1636, 1152}, {"servers", 0, 0},      {"servers", 300, 768},
      {"servers", 127, 0}, {"events", 0, 0},      {"events", 1000, 1280}, {"events", 412, 640},
  };
  for (const Case& k : cases) {
    for (const SystemRoutine& c : kConversions) {
      if (c.name != std::string(k.name)) continue;
      ByteVec old_bytes = Patterned(k.old_bytes);
      WriteFile(Data(c.old_file), old_bytes);
      ASSERT_TRUE(Run(c.run)) << c.name;
      EXPECT_EQ(out_, c.title + c.done + "\n");
      EXPECT_EQ(ReadFile(Data(c.result_file)).size(), k.new_bytes) << c.name << " " << k.old_bytes;
    }
  }
}

TEST_F(SystemConversions, MissingOldFile) {
  for (const SystemRoutine& c : kConversions) {
    EXPECT_EQ(Run(c.run), c.missing_result) << c.name;
    EXPECT_EQ(out_, c.title + c.missing + "\n");
    EXPECT_FALSE(Exists(Data(c.old_file))) << c.name;
    EXPECT_FALSE(Exists(Data(c.new_file))) << c.name;
  }
}

TEST_F(SystemConversions, FailuresEndTheCopyAndLeaveTheOldFile) {
  struct Fault {
    const char* what;
    void (*set)(FaultFileSystem&, const SystemRoutine&);
    std::string SystemRoutine::*words;
  };
  const Fault faults[] = {
      {"open",
       [](FaultFileSystem& f, const SystemRoutine& c) {
         f.FailPath(c.old_file, EIO, Mask(FsOp::kOpen));
       },
       &SystemRoutine::cannot_open},
      {"create",
       [](FaultFileSystem& f, const SystemRoutine& c) {
         f.FailPath(c.new_file, EIO, Mask(FsOp::kOpen));
       },
       &SystemRoutine::cannot_create},
      // The second read: the first buffer of records has been converted already.
      {"read",
       [](FaultFileSystem& f, const SystemRoutine&) {
         f.FailNth(2, EIO, false, Mask(FsOp::kRead));
       },
       &SystemRoutine::cannot_read},
      {"write",
       [](FaultFileSystem& f, const SystemRoutine&) { f.FailNth(1, ENOSPC, false, kWriteOps); },
       &SystemRoutine::cannot_write},
      {"short write", [](FaultFileSystem& f, const SystemRoutine&) { f.ShortWriteNth(1, 10); },
       &SystemRoutine::cannot_write},
      {"flush",
       [](FaultFileSystem& f, const SystemRoutine&) {
         f.FailNth(1, EIO, false, Mask(FsOp::kSync));
       },
       &SystemRoutine::cannot_write},
  };
  for (const SystemRoutine& c : kConversions) {
    // More than one read buffer of records.
    const ByteVec old_bytes = Repeat(Patterned(c.old_size), 70 * 1024 / c.old_size + 2);
    for (const Fault& fault : faults) {
      WriteFile(Data(c.old_file), old_bytes);
      FaultFileSystem fs;
      fault.set(fs, c);
      EXPECT_FALSE(Run(fs, c.run)) << c.name << ": " << fault.what;
      ExpectUntouched(c, old_bytes, c.*fault.words);
    }
  }
}

TEST_F(SystemConversions, ThemeReplacementThatFailsKeepsTheOldFile) {
  const SystemRoutine& theme = kConversions[0];
  const ByteVec old_bytes = Patterned(768 * 2);
  WriteFile(Data("theme.dat"), old_bytes);
  FaultFileSystem fs;
  fs.FailNth(1, EXDEV, false, Mask(FsOp::kRename));
  EXPECT_FALSE(Run(fs, UpdateTheme112));
  ExpectUntouched(theme, old_bytes, "UNABLE TO REPLACE THEME.DAT");
}

// Every single operation fails in turn, once alone and once with every later operation failing
// too: the old file keeps its bytes or (theme) holds the complete new ones, a new file left beside
// it is complete, and a failure never prints the success word.
TEST_F(SystemConversions, NoFaultLeavesAnIncompleteFile) {
  for (const SystemRoutine& c : kConversions) {
    ByteVec old_bytes;
    for (unsigned salt = 0; salt < 3; ++salt) {
      const ByteVec r = Patterned(c.old_size, salt);
      old_bytes.insert(old_bytes.end(), r.begin(), r.end());
    }
    const ByteVec converted = Clean(c, old_bytes);
    ASSERT_EQ(converted.size(), 3 * c.new_size);
    SCOPED_TRACE(c.name);
    for (bool sticky : {false, true}) {
      bool ok = false;
      const uint64_t fired = FaultLoop(
          {.sticky = sticky, .limit = 200},
          [&](FaultFileSystem& faults) {
            std::remove(Data(c.new_file).c_str());
            WriteFile(Data(c.old_file), old_bytes);
            ok = Run(faults, c.run);
          },
          [&](const FaultRun& run) {
            const std::string at = std::string(c.name) + " op " + std::to_string(run.n);
            const ByteVec old_now = ReadFile(Data(c.old_file));
            if (c.result_file == c.old_file) {
              // The rename is the last step: a failure leaves the old file whole.
              EXPECT_EQ(old_now, ok ? converted : old_bytes) << at;
            } else {
              EXPECT_EQ(old_now, old_bytes) << at;
              if (ok) {
                EXPECT_EQ(ReadFile(Data(c.new_file)), converted) << at;
              }
            }
            if (!ok) {
              EXPECT_EQ(out_.find(c.done), std::string::npos) << at;
              if (!sticky) {
                EXPECT_FALSE(Exists(Data(c.new_file))) << at;
              }
            }
          });
      EXPECT_GT(fired, 0u) << sticky;
    }
  }
}

}  // namespace
}  // namespace upgrade
