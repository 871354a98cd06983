// The power-cut double: what it keeps and what it takes back when the power goes.
#include "tests/testing/power_cut_file_system.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "support/file_ops.h"
#include "tests/testing/temp_dir.h"

namespace upgrade::testing {
namespace {

using Files = std::map<std::string, std::string>;

// Takes no FileSystem, so a look at a file adds nothing to the double's counts and still works
// after a cut.
std::string Text(const std::string& path) {
  const ByteVec bytes = ReadFile(path);
  return std::string(bytes.begin(), bytes.end());
}

// Bypasses the double as well: what is put here before a double starts is what that double takes
// to be on disk.
void Put(const std::string& path, const std::string& text) {
  WriteFile(path, ByteVec(text.begin(), text.end()));
}

// Every regular file under `dir`, by name, with its content.
Files Listing(const std::string& dir) {
  // The map orders the names, so a comparison does not depend on the order in which the directory
  // is read.
  Files out;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.is_regular_file())
      out[entry.path().filename().string()] = Text(entry.path().string());
  }
  return out;
}

// Writes a new file through `fs` and returns 0 or the first error. With `flush` false the file is
// closed without a Sync, which leaves its content open to loss in a cut.
int Create(FileSystem& fs, const std::string& path, const std::string& text, bool flush) {
  int fd = -1;
  if (int e = fs.Open(path, Intent::kCreate, &fd)) return e;
  size_t put = 0;
  int e = fs.Write(fd, text.data(), text.size(), &put);
  if (e == 0 && flush) e = fs.Sync(fd);
  // Closed after a failed write or flush too, so that no descriptor is left behind; the earlier
  // error is the one returned.
  const int closed = fs.Close(fd);
  return e != 0 ? e : closed;
}

class PowerCut : public ::testing::Test {
 protected:
  // The directory test calls this again after removing d, to begin each round from the same two
  // files.
  void SetUp() override {
    MakeDir("d");
    Put("d/a", "old a");
    Put("d/b", "old b");
  }

  // The scratch directory lies outside the directory the tests look at.
  std::string Scratch() const { return dir_.path() + "scratch"; }

  // Cuts the power and reverts; nothing may be left that could not be put back.
  static PowerCutFileSystem::Reverted CutAndRevert(PowerCutFileSystem& power) {
    // The cut comes first, then the revert, which also turns the power on again.
    power.CutNow();
    PowerCutFileSystem::Reverted reverted = power.RevertUnsynced();
    EXPECT_EQ(reverted.problems, "");
    return reverted;
  }

  TempDir dir_;
};

// Changes to the content of d/a, which holds "old a" on disk when the double starts.
struct ContentCase {
  const char* name;
  // Gets d/a already open for reading and writing, and must leave it open: the test closes it
  // afterwards.
  std::function<void(FileSystem&, int fd)> change;
  // What d/a holds after the cut and the revert.
  const char* after_cut;
};

// A failed ASSERT leaves only this helper; the case that called it goes on.
void WriteAt(FileSystem& fs, int fd, int64_t at, const std::string& text) {
  size_t put = 0;
  ASSERT_EQ(fs.WriteAt(fd, at, text.data(), text.size(), &put), 0);
}

// Copies d/b ("old b") into the file at its position, through the system's copy where it has
// one (CopyRange), through reads and writes where it has none (Windows), as the program does.
void CopyB(FileSystem& fs, int fd) {
  int from = -1;
  ASSERT_EQ(fs.Open("d/b", Intent::kRead, &from), 0);
  // Starting at 2 keeps "ol" of "old a"; the five bytes of "old b" then overwrite the rest and
  // extend the file to "olold b".
  ASSERT_EQ(fs.Seek(fd, 2), 0);
  ASSERT_EQ(CopyContents(fs, from, fd, 4096), 0);
  int64_t at = 0;
  ASSERT_EQ(fs.Tell(fd, &at), 0);
  // The copy moves the position of the target: 2 plus the 5 bytes copied.
  EXPECT_EQ(at, 7);
  ASSERT_EQ(fs.Close(from), 0);
}

// "old a" is five bytes long, so a write at 5 appends and a write at 0 overwrites. Each case
// differs in what is flushed and when, and the expected content is that of the last flush that
// covers the file.
const ContentCase kContentCases[] = {
    {"AnUnflushedWriteIsDropped", [](FileSystem& fs, int fd) { WriteAt(fs, fd, 5, "+more"); },
     "old a"},
    {"AFlushedWriteSurvives",
     [](FileSystem& fs, int fd) {
       WriteAt(fs, fd, 5, "+more");
       ASSERT_EQ(fs.Sync(fd), 0);
     },
     "old a+more"},
    {"AnOverwriteInPlaceAfterAFlushReturnsToTheFlushedContent",
     [](FileSystem& fs, int fd) {
       WriteAt(fs, fd, 0, "NEW");
       ASSERT_EQ(fs.Sync(fd), 0);
       // Makes the file "XYZWa" for the moment. The revert has to return to "NEW a", the flushed
       // state, and not to the "old a" the double started with.
       WriteAt(fs, fd, 0, "XYZW");
     },
     "NEW a"},
    {"AnUnflushedTruncateIsUndone",
     [](FileSystem& fs, int fd) { ASSERT_EQ(fs.Truncate(fd, 1), 0); }, "old a"},
    {"AFlushedTruncateSurvives",
     [](FileSystem& fs, int fd) {
       ASSERT_EQ(fs.Truncate(fd, 1), 0);
       ASSERT_EQ(fs.Sync(fd), 0);
     },
     "o"},
    {"ATruncateAndRewriteAfterAFlushReturnsToTheFlushedContent",
     [](FileSystem& fs, int fd) {
       WriteAt(fs, fd, 0, "ab");
       ASSERT_EQ(fs.Sync(fd), 0);
       // Both length and bytes change after the flush, so putting back only one of them would not
       // give "abd a".
       ASSERT_EQ(fs.Truncate(fd, 0), 0);
       WriteAt(fs, fd, 0, "something longer");
     },
     "abd a"},
    {"AFileSystemFlushKeepsTheWrite",
     [](FileSystem& fs, int fd) {
       WriteAt(fs, fd, 0, "new");
       // Given the directory and not the file, yet it covers the content of every file on that
       // file system, open ones included.
       ASSERT_EQ(fs.SyncFileSystem("d"), 0);
     },
     "new a"},
    {"AnUnflushedCopyIsDropped", CopyB, "old a"},
    {"AFlushedCopySurvives",
     [](FileSystem& fs, int fd) {
       CopyB(fs, fd);
       ASSERT_EQ(fs.Sync(fd), 0);
     },
     "olold b"},
    {"ADirectoryFlushDoesNotKeepTheWrite",
     [](FileSystem& fs, int fd) {
       WriteAt(fs, fd, 0, "new");
       // A directory flush keeps names, not the content of the files they lead to.
       ASSERT_EQ(fs.SyncDir("d"), 0);
     },
     "old a"},
};

TEST_F(PowerCut, FileContentGoesBackToItsLastFlush) {
  for (const ContentCase& c : kContentCases) {
    SCOPED_TRACE(c.name);
    // The case before may have left other content, so d/a is reset before the new double starts
    // and takes it as the state on disk.
    Put("d/a", "old a");
    PowerCutFileSystem power(Scratch());
    int fd = -1;
    // Write-only: the double reads what it keeps through a descriptor of its own.
    ASSERT_EQ(power.Open("d/a", Intent::kReadWrite, &fd), 0);
    c.change(power, fd);
    // A close is no flush: the cases without a Sync lose their change although the file was closed
    // properly.
    ASSERT_EQ(power.Close(fd), 0);
    CutAndRevert(power);
    EXPECT_EQ(Text("d/a"), c.after_cut);
  }
}

// Directory changes in d, where "a" holds "old a" and "b" holds "old b".
struct EntryCase {
  const char* name;
  std::function<void(FileSystem&)> change;
  // Also what d must hold right after the change, before any flush, since running programs see a
  // change at once.
  Files flushed;  // d once the change is on disk
};

const EntryCase kEntryCases[] = {
    {"CreateFlushedFile",
     [](FileSystem& fs) { ASSERT_EQ(Create(fs, "d/c", "c", true), 0); },
     {{"a", "old a"}, {"b", "old b"}, {"c", "c"}}},
    {"RenameOverAnotherFile",
     [](FileSystem& fs) { ASSERT_EQ(fs.Rename("d/a", "d/b"), 0); },
     {{"b", "old a"}}},
    {"RenameToAFreeName",
     [](FileSystem& fs) { ASSERT_EQ(fs.Rename("d/a", "d/n"), 0); },
     {{"b", "old b"}, {"n", "old a"}}},
    {"Link",
     [](FileSystem& fs) { ASSERT_EQ(fs.Link("d/a", "d/l"), 0); },
     {{"a", "old a"}, {"b", "old b"}, {"l", "old a"}}},
    {"Unlink", [](FileSystem& fs) { ASSERT_EQ(fs.Unlink("d/a"), 0); }, {{"b", "old b"}}},
    {"DurableReplacement",
     [](FileSystem& fs) {
       // Flushed before the rename; otherwise the name a could survive the cut with an empty file
       // behind it.
       ASSERT_EQ(Create(fs, "d/a.tmp", "new a", true), 0);
       ASSERT_EQ(fs.Rename("d/a.tmp", "d/a"), 0);
     },
     {{"a", "new a"}, {"b", "old b"}}},
    {"BackupLinkThenReplacementThenUnlink",
     [](FileSystem& fs) {
       // The link keeps the old content under a second name while the rename replaces d/a. Without
       // a flush of d, all four steps have to be undone together.
       ASSERT_EQ(fs.Link("d/a", "d/a.undo"), 0);
       ASSERT_EQ(Create(fs, "d/a.tmp", "new a", true), 0);
       ASSERT_EQ(fs.Rename("d/a.tmp", "d/a"), 0);
       ASSERT_EQ(fs.Unlink("d/a.undo"), 0);
     },
     {{"a", "new a"}, {"b", "old b"}}},
};

// The failure trace prints these as numbers: 0 for none, 1 for the directory, 2 for the file
// system.
enum class Flush { kNone, kDirectory, kFileSystem };

TEST_F(PowerCut, DirectoryChangesStayOnlyOnceTheDirectoryOrFileSystemIsFlushed) {
  const Files before = Listing("d");
  for (const EntryCase& c : kEntryCases) {
    for (Flush flush : {Flush::kNone, Flush::kDirectory, Flush::kFileSystem}) {
      SCOPED_TRACE(std::string(c.name) + " flush " + std::to_string(static_cast<int>(flush)));
      // Rebuilt for every round, as the changes and reverts of the round before have altered d.
      std::filesystem::remove_all("d");
      SetUp();
      PowerCutFileSystem power(Scratch());
      c.change(power);
      // Shows that the change took effect, so that an unchanged listing after the cut comes from
      // the revert.
      ASSERT_EQ(Listing("d"), c.flushed);
      if (flush == Flush::kDirectory) {
        // The trailing separator is deliberate: "d/" must match the changes that were made under
        // "d".
        ASSERT_EQ(power.SyncDir("d/"), 0);
      }
      if (flush == Flush::kFileSystem) {
        ASSERT_EQ(power.SyncFileSystem("d"), 0);
      }
      const PowerCutFileSystem::Reverted reverted = CutAndRevert(power);
      EXPECT_EQ(Listing("d"), flush == Flush::kNone ? before : c.flushed);
      // Entries are put back only where nothing was flushed; after either flush the revert has no
      // directory change to undo.
      EXPECT_EQ(reverted.entries > 0, flush == Flush::kNone);
    }
  }
  // Nothing the double kept aside stays behind.
  EXPECT_TRUE(std::filesystem::is_empty(Scratch()));
}

TEST_F(PowerCut, AFileWhoseNameIsFlushedButNotItsDataIsEmpty) {
  PowerCutFileSystem power(Scratch());
  ASSERT_EQ(Create(power, "d/c", "never flushed", false), 0);
  // Keeps the name alone. The data never had a flush, so the last flushed content of the file is
  // none at all.
  ASSERT_EQ(power.SyncDir("d"), 0);
  CutAndRevert(power);
  ASSERT_TRUE(Exists("d/c"));
  EXPECT_EQ(Text("d/c"), "");
}

TEST_F(PowerCut, ARenameBetweenDirectoriesNeedsBothFlushed) {
  // With only e flushed, the rename is taken back as a whole: the file is in d again and gone from
  // e, never in both or neither.
  for (bool both : {false, true}) {
    SCOPED_TRACE(both ? "both flushed" : "destination flushed");
    std::filesystem::remove_all("e");
    MakeDir("e");
    PowerCutFileSystem power(Scratch());
    ASSERT_EQ(power.Rename("d/a", "e/a"), 0);
    ASSERT_EQ(power.SyncDir("e"), 0);
    if (both) {
      ASSERT_EQ(power.SyncDir("d"), 0);
    }
    CutAndRevert(power);
    EXPECT_EQ(Exists("d/a"), !both);
    EXPECT_EQ(Exists("e/a"), both);
    if (both) {
      ASSERT_EQ(SystemFs().Rename("e/a", "d/a"), 0);
    }
  }
}

TEST_F(PowerCut, SeparateDirectoriesRefuseLinksRenamesAndCopiesBetweenThem) {
  MakeDir("e");
  PowerCutFileSystem power(Scratch());
  // Makes each directory act as a file system of its own, so that the EXDEV paths can be tested on
  // one disk.
  power.SeparateDirectories(true);
  EXPECT_EQ(power.Link("d/a", "e/a"), EXDEV);
  EXPECT_EQ(power.Rename("d/a", "e/a"), EXDEV);
  EXPECT_FALSE(Exists("e/a"));
  int from = -1;
  int to = -1;
  int beside = -1;
  ASSERT_EQ(power.Open("d/a", Intent::kRead, &from), 0);
  ASSERT_EQ(power.Open("e/c", Intent::kCreate, &to), 0);
  ASSERT_EQ(power.Open("d/c", Intent::kCreate, &beside), 0);
  size_t copied = 0;
  // The refused copy leaves the position of `from` alone; the copy into d/c below relies on that
  // to get "old a" from its first byte.
  EXPECT_EQ(power.CopyRange(from, to, 100, &copied), EXDEV);
  EXPECT_EQ(copied, 0u);
  // In one directory the copy goes ahead: the system's own, or reads and writes where the system
  // has no such copy (Windows), never refused as between file systems.
  const int e = power.CopyRange(from, beside, 100, &copied);
  // EXDEV is kept out of this branch, so a refusal as between file systems ends in the else branch
  // and fails the test.
  if (e != EXDEV && CopyUnsupported(e)) {
    EXPECT_EQ(CopyContents(power, from, beside, 4096), 0);
  } else {
    EXPECT_EQ(e, 0);
    // 100 bytes were asked for, but the source ends after 5.
    EXPECT_EQ(copied, 5u);
  }
  for (int fd : {from, to, beside}) ASSERT_EQ(power.Close(fd), 0);
  EXPECT_EQ(Text("e/c"), "");
  EXPECT_EQ(Text("d/c"), "old a");
  ASSERT_EQ(power.Unlink("d/c"), 0);
  // The directory is told by what the path leads to, not by its spelling: "d/../d" is still d, so
  // the link is allowed.
  EXPECT_EQ(power.Link("d/a", "d/../d/l"), 0);
  EXPECT_EQ(power.Rename("d/l", "d/m"), 0);
  EXPECT_EQ(Listing("d"), (Files{{"a", "old a"}, {"b", "old b"}, {"m", "old a"}}));
}

TEST_F(PowerCut, OperationsFromTheCutOnFailWithoutEffect) {
  PowerCutFileSystem power(Scratch());
  // Operations count from 1, and the third is itself the first to fail.
  power.CutAt(3);
  int fd = -1;
  size_t put = 0;
  ASSERT_EQ(power.Open("d/x", Intent::kCreate, &fd), 0);  // 1
  ASSERT_EQ(power.Write(fd, "abc", 3, &put), 0);          // 2
  EXPECT_FALSE(power.cut());
  EXPECT_EQ(power.Write(fd, "def", 3, &put), EIO);  // 3: the cut
  EXPECT_TRUE(power.cut());
  EXPECT_EQ(power.Sync(fd), EIO);
  EXPECT_EQ(power.Rename("d/a", "d/b"), EIO);
  EXPECT_EQ(power.Unlink("d/b"), EIO);
  int other = -1;
  EXPECT_EQ(power.Open("d/a", Intent::kRead, &other), EIO);
  EXPECT_EQ(power.Close(fd), EIO);
  // Refused operations count too: two opens, two writes, a sync, a rename, an unlink and a close.
  EXPECT_EQ(power.count(), 8u);
  // "abc" went in before the cut and is still visible, as nothing has been reverted yet; "def"
  // left no trace.
  EXPECT_EQ(Listing("d"), (Files{{"a", "old a"}, {"b", "old b"}, {"x", "abc"}}));

  const PowerCutFileSystem::Reverted reverted = power.RevertUnsynced();
  EXPECT_EQ(reverted.problems, "");
  // The name x was never flushed, so the file goes entirely, not just its content.
  EXPECT_EQ(Listing("d"), (Files{{"a", "old a"}, {"b", "old b"}}));
  // The power is on again.
  EXPECT_FALSE(power.cut());
  EXPECT_EQ(Create(power, "d/y", "y", true), 0);
  EXPECT_EQ(Text("d/y"), "y");
}

TEST_F(PowerCut, ACutAtAChangeCountsOnlyWhatMayChangeTheDisk) {
  PowerCutFileSystem power(Scratch());
  power.CutAtChange(2);
  int fd = -1;
  char buf[8];
  size_t got = 0;
  FileInfo info;
  // Opening an existing file, reading, asking for its details and closing leave the disk as it is,
  // so none of them brings the cut nearer.
  ASSERT_EQ(power.Open("d/a", Intent::kReadWrite, &fd), 0);
  ASSERT_EQ(power.Read(fd, buf, sizeof buf, &got), 0);
  ASSERT_EQ(power.Stat("d/b", &info), 0);
  ASSERT_EQ(power.WriteAt(fd, 0, "n", 1, &got), 0);  // the first change
  ASSERT_EQ(power.Close(fd), 0);
  EXPECT_EQ(power.changes(), 1u);
  EXPECT_EQ(power.Rename("d/a", "d/c"), EIO);  // the second
  EXPECT_TRUE(power.cut());
  // The unflushed "n" is still there because this test cuts without reverting; the refused rename
  // had no effect.
  EXPECT_EQ(Listing("d"), (Files{{"a", "nld a"}, {"b", "old b"}}));
}

TEST_F(PowerCut, TheRevertReleasesWhatTheProgramHeldOpen) {
  PowerCutFileSystem power(Scratch());
  int lock = -1;
  ASSERT_EQ(power.LockDir("d", &lock), 0);
  power.CutNow();
  // The close fails like any operation after the cut and does not let go of the lock, as the next
  // attempt through the system shows.
  EXPECT_EQ(power.Close(lock), EIO);
  int again = -1;
  ASSERT_EQ(SystemFs().LockDir("d", &again), EWOULDBLOCK);
  // Releases the descriptors still held, as the end of the program would; only then can the
  // directory be locked again.
  power.RevertUnsynced();
  ASSERT_EQ(SystemFs().LockDir("d", &again), 0);
  SystemFs().Close(again);
}

}  // namespace
}  // namespace upgrade::testing
