#include <errno.h>
#include <gtest/gtest.h>

#include <cstdio>

#include "convert/areas/file_index.h"
#include "convert/areas/groups.h"
#include "convert/areas/lastread.h"
#include "tests/convert/areas/area_fixture.h"
#include "tests/testing/fault_file_system.h"
#include "tests/testing/fault_loop.h"
#include "tests/testing/index_key.h"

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
using testing::Patterned;
using testing::PutI32;
using testing::PutString;
using testing::ReadFile;
using testing::Slice;
using testing::Users;
using testing::WriteFile;

constexpr const char* kLastreadTitle = "Updating Lastread pointers: 1.10 -> 1.12 : ";
constexpr const char* kGroupTitle = "Updating group data       : 1.10 -> 1.12 : ";
constexpr const char* kIndexTitle = "Creating filebase list indexes           : ";

// A lastread record: user id (int32 at 4) between patterned bytes 0 to 3 and 8 to 15.
ByteVec Lastread(int32_t user_id, uint8_t seed) {
  ByteVec rec = Patterned(16, seed);
  PutI32(rec, 4, user_id);
  return rec;
}

void Append(ByteVec& to, const ByteVec& more) {
  to.insert(to.end(), more.begin(), more.end());
}

std::string Numbered(const char* prefix, int i, const char* suffix) {
  std::string s = prefix;
  s += std::to_string(i);
  s += suffix;
  return s;
}

ByteVec WithId(ByteVec rec, int32_t user_id) {
  PutI32(rec, 4, user_id);
  return rec;
}

class Lastreads : public AreaTest {
 protected:
  Lastreads() {
    MakeDir("msgs");
    // Record 3 has PermIdx 17; record 4 is the last.
    WriteFile("data/users.dat", Concat({Users({10, 20, 17, 40}), Patterned(100, 3)}));
    WriteFile("data/mbases.dat",
              Concat({MessageBase("msgs/", "general"), MessageBase("msgs/", "nofile"),
                      MessageBase("", "local"), MessageBase("msgs/", "empty"), Patterned(300, 5)}));
  }
};

TEST_F(Lastreads, UserIdsBecomePermanentIndexes) {
  struct Case {
    int32_t before;
    int32_t after;
  };
  // 5 is one past the last whole user record; the trailing piece of users.dat is no record.
  const Case cases[] = {{3, 17}, {1, 10}, {4, 40}, {0, -1}, {-5, -1}, {5, -1}};
  ByteVec before;
  ByteVec expected;
  uint8_t seed = 1;
  for (const Case& c : cases) {
    ByteVec rec = Lastread(c.before, seed++);
    Append(before, rec);
    Append(expected, WithId(rec, c.after));
  }
  WriteFile("msgs/general.jlr", before);
  // 40 bytes: two records and an 8-byte piece that stays as it is. An empty Path names the file
  // relative to the current directory.
  const ByteVec local = Concat({Lastread(3, 40), Lastread(2, 41), Patterned(8, 42)});
  WriteFile("local.jlr", local);
  WriteFile("msgs/empty.jlr", {});

  Run(UpdateMessagePointers110);
  EXPECT_EQ(out_, std::string(kLastreadTitle) + "DONE\n");
  EXPECT_EQ(ReadFile("msgs/general.jlr"), expected);
  const ByteVec now = ReadFile("local.jlr");
  ASSERT_EQ(now.size(), 40u);
  EXPECT_EQ(GetI32(now, 4), 17);
  EXPECT_EQ(GetI32(now, 20), 20);
  EXPECT_EQ(Slice(now, 0, 4), Slice(local, 0, 4));
  EXPECT_EQ(Slice(now, 8, 8), Slice(local, 8, 8));
  EXPECT_EQ(Slice(now, 32, 8), Slice(local, 32, 8));
  EXPECT_EQ(ReadFile("msgs/empty.jlr").size(), 0u);
  EXPECT_FALSE(Exists("msgs/nofile.jlr"));
}

TEST_F(Lastreads, ASharedLastreadFileIsRewrittenOnce) {
  // A second base naming msgs/general.jlr: the ids read 17 after the first rewrite, and a second
  // one would take 17 for a record number.
  WriteFile("data/mbases.dat",
            Concat({MessageBase("msgs/", "general"), MessageBase("msgs/", "general")}));
  WriteFile("msgs/general.jlr", Lastread(3, 1));
  Run(UpdateMessagePointers110);
  EXPECT_EQ(out_, std::string(kLastreadTitle) + "DONE\n");
  EXPECT_EQ(GetI32(ReadFile("msgs/general.jlr"), 4), 17);
}

// A file of more records than one block, with a trailing piece.
TEST_F(Lastreads, LargeFileIsConvertedWhole) {
  ByteVec before;
  for (int i = 0; i < 9000; ++i) Append(before, Lastread(i % 6, static_cast<uint8_t>(i)));
  before = Concat({before, Patterned(15, 9)});
  WriteFile("msgs/general.jlr", before);
  Run(UpdateMessagePointers110);
  const ByteVec now = ReadFile("msgs/general.jlr");
  ASSERT_EQ(now.size(), before.size());
  const int32_t perm[] = {-1, 10, 20, 17, 40, -1};
  for (int i = 0; i < 9000; i += 997) EXPECT_EQ(GetI32(now, i * 16 + 4), perm[i % 6]) << i;
  EXPECT_EQ(GetI32(now, 8999 * 16 + 4), perm[8999 % 6]);
  EXPECT_EQ(Slice(now, 9000 * 16, 15), Patterned(15, 9));
}

TEST_F(Lastreads, MissingFiles) {
  const ByteVec jlr = Concat({Lastread(3, 1), Lastread(1, 2)});
  WriteFile("msgs/general.jlr", jlr);
  // A users.dat that is there but cannot be opened or read names no user wrongly: the
  // pointers stay as they are and the routine fails.
  for (FsOp op : {FsOp::kOpen, FsOp::kRead}) {
    FaultFileSystem faults;
    faults.FailPath("users.dat", EIO, Mask(op));
    EXPECT_FALSE(Run(faults, UpdateMessagePointers110));
    EXPECT_EQ(out_, std::string(kLastreadTitle) + "UNABLE TO READ USERS.DAT\n");
    EXPECT_EQ(ReadFile("msgs/general.jlr"), jlr);
  }
  // A lastread file or mbases.dat that is there but cannot be opened fails the routine.
  for (const char* name : {"general.jlr", "mbases.dat"}) {
    FaultFileSystem faults;
    faults.FailPath(name, EACCES, Mask(FsOp::kOpen));
    EXPECT_FALSE(Run(faults, UpdateMessagePointers110));
    const std::string upper = name == std::string("general.jlr") ? "GENERAL.JLR" : "MBASES.DAT";
    EXPECT_EQ(out_, std::string(kLastreadTitle) + "UNABLE TO OPEN " + upper + "\n");
    EXPECT_EQ(ReadFile("msgs/general.jlr"), jlr);
  }
  // Without users.dat no record number names a user.
  std::remove("data/users.dat");
  Run(UpdateMessagePointers110);
  EXPECT_EQ(ReadFile("msgs/general.jlr"),
            Concat({WithId(Lastread(3, 1), -1), WithId(Lastread(1, 2), -1)}));
  // Without mbases.dat no lastread file is touched.
  WriteFile("msgs/general.jlr", jlr);
  std::remove("data/mbases.dat");
  Run(UpdateMessagePointers110);
  EXPECT_EQ(out_, std::string(kLastreadTitle) + "DONE\n");
  EXPECT_EQ(ReadFile("msgs/general.jlr"), jlr);
}

// Any failing operation ends the rewrite without a loop: every record is then either as it was
// or converted, the file keeps its size, and the routine prints DONE only when the whole file
// was converted; otherwise a failure message and false.
TEST_F(Lastreads, FaultsEndTheRewrite) {
  ByteVec before;
  for (int i = 0; i < 5000; ++i) Append(before, Lastread(3, static_cast<uint8_t>(i)));
  for (bool sticky : {false, true}) {
    bool ok = false;
    const uint64_t fired = FaultLoop(
        {.sticky = sticky, .limit = 200},
        [&](FaultFileSystem& faults) {
          WriteFile("msgs/general.jlr", before);
          ok = Run(faults, UpdateMessagePointers110);
        },
        [&](const FaultRun& run) {
          EXPECT_EQ(ok, out_ == std::string(kLastreadTitle) + "DONE\n") << out_;
          const ByteVec now = ReadFile("msgs/general.jlr");
          ASSERT_EQ(now.size(), before.size());
          for (size_t at = 0; at < now.size(); at += 16) {
            const int32_t id = GetI32(now, at + 4);
            ASSERT_TRUE(id == 3 || id == 17) << "op " << run.n << " record " << at / 16;
          }
          if (!run.fired) {
            EXPECT_EQ(GetI32(now, 4999 * 16 + 4), 17);
          }
        });
    EXPECT_GT(fired, 0u) << sticky;
  }
}

// A group record, 63 bytes: str 30 at 0, str 30 at 31, one byte at 62.
ByteVec OldGroup(const std::string& first, uint8_t second_len, uint8_t last, uint8_t seed) {
  ByteVec rec = Patterned(63, seed);
  PutString(rec, 0, first);
  rec[31] = second_len;
  rec[62] = last;
  return rec;
}

class Groups : public AreaTest {};

TEST_F(Groups, RecordsGetTheirIndex) {
  const std::string thirty(30, 'T');
  const ByteVec g1 = OldGroup(thirty, 40, 7, 1);
  const ByteVec g2 = OldGroup("b", 3, 8, 2);
  const ByteVec g3 = OldGroup("", 0, 9, 3);
  WriteFile("data/groups_g.dat", Concat({g1, g2, g3}));
  // 130 bytes: two records and a 4-byte piece that is dropped.
  const ByteVec f1 = OldGroup("file", 30, 1, 4);
  WriteFile("data/groups_f.dat", Concat({f1, OldGroup("x", 1, 2, 5), Patterned(4, 6)}));
  // A temporary file left from an earlier run is emptied and reused.
  WriteFile("data/newgroups.temp", Patterned(500, 1));

  Run(UpdateGroups110);
  EXPECT_EQ(out_, std::string(kGroupTitle) + "DONE\n");
  const ByteVec g = ReadFile("data/groups_g.dat");
  ASSERT_EQ(g.size(), 201u);
  for (int n = 0; n < 3; ++n) EXPECT_EQ(GetI32(g, n * 67), n + 1);
  // First record: a 30-character string whole; a length byte of 40 cut to 30.
  EXPECT_EQ(Slice(g, 4, 31), Slice(g1, 0, 31));
  EXPECT_EQ(g[35], 30);
  EXPECT_EQ(Slice(g, 36, 30), Slice(g1, 32, 30));
  EXPECT_EQ(g[66], 7);
  // Second record: bytes behind short strings are zero.
  EXPECT_EQ(Slice(g, 67 + 4, 31), Concat({ByteVec{1, 'b'}, ByteVec(29, 0)}));
  EXPECT_EQ(Slice(g, 67 + 35, 31), Concat({Slice(g2, 31, 4), ByteVec(27, 0)}));
  EXPECT_EQ(g[67 + 66], 8);
  EXPECT_EQ(Slice(g, 134 + 4, 62), ByteVec(62, 0));

  const ByteVec f = ReadFile("data/groups_f.dat");
  ASSERT_EQ(f.size(), 134u);
  EXPECT_EQ(GetI32(f, 0), 1);
  EXPECT_EQ(GetI32(f, 67), 2);
  EXPECT_EQ(Slice(f, 4, 5), (ByteVec{4, 'f', 'i', 'l', 'e'}));
  EXPECT_FALSE(Exists("data/newgroups.temp"));
}

TEST_F(Groups, MissingAndEmptyFiles) {
  WriteFile("data/groups_f.dat", {});
  Run(UpdateGroups110);
  EXPECT_EQ(out_, std::string(kGroupTitle) + "DONE\n");
  EXPECT_FALSE(Exists("data/groups_g.dat"));
  EXPECT_EQ(ReadFile("data/groups_f.dat").size(), 0u);
  EXPECT_FALSE(Exists("data/newgroups.temp"));
}

// Each failure ends the conversion with one line naming the file as its path ends, after the title
// and without DONE; the second group file is not touched.
TEST_F(Groups, EachFailureNamesItsFile) {
  struct Case {
    const char* what;
    const char* data_path;
    void (*fault)(FaultFileSystem& faults);
    const char* line;
  };
  const Case cases[] = {
      {"open", "data/",
       [](FaultFileSystem& f) { f.FailPath("groups_g.dat", EIO, Mask(FsOp::kOpen)); },
       "UNABLE TO OPEN GROUPS_G.DAT"},
      {"create", "data/",
       [](FaultFileSystem& f) { f.FailPath("newgroups.temp", EIO, Mask(FsOp::kOpen)); },
       "UNABLE TO CREATE NEWGROUPS.TEMP"},
      {"read", "data/", [](FaultFileSystem& f) { f.FailNth(1, EIO, false, Mask(FsOp::kRead)); },
       "UNABLE TO READ GROUPS_G.DAT"},
      {"write", "data/", [](FaultFileSystem& f) { f.ShortWriteNth(1, 10); },
       "UNABLE TO WRITE NEWGROUPS.TEMP"},
      {"replace", "data/",
       [](FaultFileSystem& f) { f.FailNth(1, EIO, false, Mask(FsOp::kRename)); },
       "UNABLE TO REPLACE GROUPS_G.DAT"},
      // A DataPath without its trailing separator makes its last part the start of every name.
      {"open under a prefix", "data/old_",
       [](FaultFileSystem& f) { f.FailPath("old_groups_g.dat", EIO, Mask(FsOp::kOpen)); },
       "UNABLE TO OPEN OLD_GROUPS_G.DAT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetDataPath(c.data_path);
    const std::string g = std::string(c.data_path) + "groups_g.dat";
    const std::string f = std::string(c.data_path) + "groups_f.dat";
    const ByteVec g_old = Concat({OldGroup("g", 1, 1, 1), OldGroup("gg", 2, 2, 2)});
    const ByteVec f_old = OldGroup("f", 1, 3, 3);
    WriteFile(g, g_old);
    WriteFile(f, f_old);
    FaultFileSystem faults;
    c.fault(faults);
    EXPECT_FALSE(Run(faults, UpdateGroups110));
    EXPECT_EQ(out_, std::string(kGroupTitle) + c.line + "\n");
    EXPECT_EQ(ReadFile(g), g_old);
    EXPECT_EQ(ReadFile(f), f_old);
    EXPECT_FALSE(Exists(std::string(c.data_path) + "newgroups.temp"));
    std::remove(g.c_str());
    std::remove(f.c_str());
  }
}

// Every operation fails in turn: each group file holds either its old or its complete new
// bytes, and DONE is printed only when both files were converted.
TEST_F(Groups, NoFaultLeavesAnIncompleteGroupFile) {
  ByteVec g_old;
  for (int i = 0; i < 1200; ++i) Append(g_old, OldGroup("g", 1, 1, static_cast<uint8_t>(i)));
  const ByteVec f_old = Concat({OldGroup("f", 1, 2, 1), OldGroup("ff", 2, 3, 2)});
  WriteFile("data/groups_g.dat", g_old);
  WriteFile("data/groups_f.dat", f_old);
  Run(UpdateGroups110);
  const ByteVec g_new = ReadFile("data/groups_g.dat");
  const ByteVec f_new = ReadFile("data/groups_f.dat");
  ASSERT_EQ(g_new.size(), 1200u * 67);
  for (bool sticky : {false, true}) {
    bool ok = false;
    const uint64_t fired = FaultLoop(
        {.sticky = sticky, .limit = 200},
        [&](FaultFileSystem& faults) {
          WriteFile("data/groups_g.dat", g_old);
          WriteFile("data/groups_f.dat", f_old);
          std::remove("data/newgroups.temp");
          ok = Run(faults, UpdateGroups110);
        },
        [&](const FaultRun& run) {
          EXPECT_EQ(ok, out_ == std::string(kGroupTitle) + "DONE\n") << out_;
          if (ok) {
            EXPECT_EQ(ReadFile("data/groups_g.dat"), g_new) << "op " << run.n;
          }
          const ByteVec g = ReadFile("data/groups_g.dat");
          const ByteVec f = ReadFile("data/groups_f.dat");
          EXPECT_TRUE(g == g_old || g == g_new) << "op " << run.n;
          EXPECT_TRUE(f == f_old || f == f_new) << "op " << run.n;
          if (!sticky) {
            EXPECT_FALSE(Exists("data/newgroups.temp")) << "op " << run.n;
          }
          if (!run.fired) {
            EXPECT_EQ(g, g_new);
            EXPECT_EQ(f, f_new);
          }
        });
    EXPECT_GT(fired, 0u) << sticky;
  }
}

// A file-list record, 121 bytes, the name at 0.
ByteVec ListRecord(const std::string& name, uint8_t seed) {
  ByteVec rec = Patterned(121, seed);
  PutString(rec, 0, name);
  return rec;
}

const ByteVec kReadmeKey = {0x2E, 0x92, 0x2B, 0x6A, 0x7C, 0xAB, 0x10, 0xD2};

class FileIndexes : public AreaTest {
 protected:
  FileIndexes() {
    WriteFile("data/fbases.dat", Concat({FileBase("AREA1"), FileBase("NODIR"), FileBase("EMPTY"),
                                         FileBase("BIG"), Patterned(200, 4)}));
  }
};

TEST_F(FileIndexes, OneKeyPerListRecord) {
  // Three records and a 50-byte piece that gets no key.
  WriteFile("data/AREA1.dir", Concat({ListRecord("readme.txt", 1), ListRecord("README.TXT", 2),
                                      ListRecord("", 3), Patterned(50, 4)}));
  WriteFile("data/NODIR.dfx", Patterned(16, 5));
  WriteFile("data/EMPTY.dir", {});
  WriteFile("data/EMPTY.dfx", Patterned(40, 6));
  // More records than one buffer of the list holds; a length byte above 120 is cut to 120.
  ByteVec big;
  for (int i = 0; i < 1000; ++i) {
    ByteVec rec = ListRecord(Numbered("file", i, ".zip"), static_cast<uint8_t>(i));
    if (i == 999) rec[0] = 200;
    Append(big, rec);
  }
  WriteFile("data/BIG.dir", big);

  Run(UpdateFileIndex110);
  EXPECT_EQ(out_, std::string(kIndexTitle) + "DONE\n");
  EXPECT_EQ(ReadFile("data/AREA1.dfx"), Concat({kReadmeKey, kReadmeKey, ByteVec(8, 0xFF)}));
  EXPECT_EQ(ReadFile("data/NODIR.dfx"), Patterned(16, 5));
  EXPECT_FALSE(Exists("data/NODIR.dir"));
  EXPECT_EQ(ReadFile("data/EMPTY.dfx").size(), 0u);
  const ByteVec keys = ReadFile("data/BIG.dfx");
  ASSERT_EQ(keys.size(), 8000u);
  EXPECT_EQ(static_cast<uint64_t>(GetLEI64(keys.data() + 8 * 700)),
            testing::IndexKey("file700.zip"));
  const ByteVec last = Slice(big, 999 * 121, 121);
  ASSERT_EQ(last[0], 200) << "the last record's length byte is above its capacity";
  const std::string cut(reinterpret_cast<const char*>(last.data() + 1), 120);
  EXPECT_EQ(static_cast<uint64_t>(GetLEI64(keys.data() + 8 * 999)), testing::IndexKey(cut));
}

TEST_F(FileIndexes, NoFileBases) {
  std::remove("data/fbases.dat");
  WriteFile("data/AREA1.dir", ListRecord("a", 1));
  Run(UpdateFileIndex110);
  EXPECT_EQ(out_, std::string(kIndexTitle) + "DONE\n");
  EXPECT_FALSE(Exists("data/AREA1.dfx"));
}

// Every operation fails in turn: an index is either complete or absent (never shorter than its
// list), and the lists are unchanged.
TEST_F(FileIndexes, NoFaultLeavesAShortIndex) {
  ByteVec list;
  for (int i = 0; i < 800; ++i) Append(list, ListRecord(Numbered("f", i, ""), 1));
  WriteFile("data/AREA1.dir", list);
  WriteFile("data/BIG.dir", Concat({ListRecord("readme.txt", 1)}));
  Run(UpdateFileIndex110);
  const ByteVec area1 = ReadFile("data/AREA1.dfx");
  ASSERT_EQ(area1.size(), 6400u);
  for (bool sticky : {false, true}) {
    bool ok = false;
    const uint64_t fired = FaultLoop(
        {.sticky = sticky, .limit = 400},
        [&](FaultFileSystem& faults) {
          std::remove("data/AREA1.dfx");
          std::remove("data/BIG.dfx");
          ok = Run(faults, UpdateFileIndex110);
        },
        [&](const FaultRun& run) {
          EXPECT_EQ(ok, out_ == std::string(kIndexTitle) + "DONE\n") << out_;
          if (ok) {
            EXPECT_EQ(ReadFile("data/AREA1.dfx"), area1) << "op " << run.n;
          }
          EXPECT_EQ(ReadFile("data/AREA1.dir"), list);
          if (!sticky) {
            EXPECT_TRUE(!Exists("data/AREA1.dfx") || ReadFile("data/AREA1.dfx") == area1) << run.n;
            EXPECT_TRUE(!Exists("data/BIG.dfx") || ReadFile("data/BIG.dfx") == kReadmeKey) << run.n;
          }
          if (!run.fired) {
            EXPECT_EQ(ReadFile("data/AREA1.dfx"), area1);
          }
        });
    EXPECT_GT(fired, 0u) << sticky;
  }
}

}  // namespace
}  // namespace upgrade
