// The Windows file system behind support/platform/file_system.h, on the system itself: sharing,
// fresh files, replacement, identity, the lock and the spelling of names. Another program that
// holds a file is played by a handle of this process opened as that program would open it.
// clang-format off
#include <windows.h>
// clang-format on

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "support/platform/file_system.h"

namespace upgrade {
namespace {

namespace fs = std::filesystem;

// Wine, which runs these tests on Linux, keeps some of Windows' rules of its own way: it neither
// enforces a locked range on another handle's reads nor takes a device's name (CON, NUL) as a file
// name in any spelling. The checks of those rules run on Windows itself.
bool UnderWine() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Removes a directory with all it holds, at any depth ("\\?\" paths, which the standard
// library's removal does not take).
void RemoveTree(const std::wstring& path) {
  WIN32_FIND_DATAW found;
  HANDLE find = FindFirstFileW((path + L"\\*").c_str(), &found);
  if (find != INVALID_HANDLE_VALUE) {
    do {
      const std::wstring name = found.cFileName;
      if (name == L"." || name == L"..") continue;
      const std::wstring inner = path + L"\\" + name;
      if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        RemoveTree(inner);
      } else {
        SetFileAttributesW(inner.c_str(), FILE_ATTRIBUTE_NORMAL);
        DeleteFileW(inner.c_str());
      }
    } while (FindNextFileW(find, &found));
    FindClose(find);
  }
  RemoveDirectoryW(path.c_str());
}

// A fresh directory for one test, removed with what it holds.
class WindowsFs : public testing::Test {
 protected:
  void SetUp() override {
    wchar_t base[MAX_PATH + 1];
    ASSERT_GT(GetTempPathW(MAX_PATH + 1, base), 0u);
    dir_ = fs::path(base) / ("upgrade-fs-" + std::to_string(GetCurrentProcessId()) + "-" +
                             testing::UnitTest::GetInstance()->current_test_info()->name());
    RemoveTree(L"\\\\?\\" + dir_.wstring());
    ASSERT_TRUE(fs::create_directories(dir_));
  }
  void TearDown() override { RemoveTree(L"\\\\?\\" + dir_.wstring()); }

  // The UTF-8 path of `name` in the test's directory, as the program spells paths.
  std::string At(const std::string& name) const {
    const std::u8string s = (dir_ / fs::u8path(name)).u8string();
    return std::string(s.begin(), s.end());
  }
  std::string Dir() const { return At(""); }

  void Write(const std::string& name, const std::string& text) {
    int fd = -1;
    ASSERT_EQ(fs_.Open(At(name), Intent::kCreate, &fd), 0) << name;
    size_t put = 0;
    ASSERT_EQ(fs_.Write(fd, text.data(), text.size(), &put), 0);
    ASSERT_EQ(fs_.Close(fd), 0);
  }
  std::string Read(const std::string& name) {
    int fd = -1;
    EXPECT_EQ(fs_.Open(At(name), Intent::kRead, &fd), 0) << name;
    if (fd < 0) return "";
    std::string text(4096, '\0');
    size_t got = 0;
    EXPECT_EQ(fs_.Read(fd, text.data(), text.size(), &got), 0);
    EXPECT_EQ(fs_.Close(fd), 0);
    text.resize(got);
    return text;
  }
  // A handle as another program would hold the file: `share` says what it lets others do.
  HANDLE Hold(const std::string& name, DWORD share) {
    return CreateFileW((dir_ / fs::u8path(name)).c_str(), GENERIC_READ | GENERIC_WRITE, share,
                       nullptr, OPEN_EXISTING, 0, nullptr);
  }

  FileSystem& fs_ = SystemFs();
  fs::path dir_;
};

// The board's programs may keep a data file open: one that shares it lets the program in; one
// that does not, or has locked a range, gives the access denied that the retry rule waits out.
TEST_F(WindowsFs, AFileHeldWithoutSharingIsAccessDenied) {
  Write("users.dat", "0123456789");
  {
    HANDLE sharing = Hold("users.dat", FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    ASSERT_NE(sharing, INVALID_HANDLE_VALUE);
    EXPECT_EQ(Read("users.dat"), "0123456789");
    CloseHandle(sharing);
  }
  HANDLE exclusive = Hold("users.dat", 0);
  ASSERT_NE(exclusive, INVALID_HANDLE_VALUE);
  int fd = -1;
  for (const Intent intent : {Intent::kRead, Intent::kReadWrite, Intent::kGuardedReadWrite}) {
    EXPECT_EQ(fs_.Open(At("users.dat"), intent, &fd), EACCES);
  }
  CloseHandle(exclusive);

  if (UnderWine()) return;  // Wine enforces no locked range on reads
  HANDLE locker = Hold("users.dat", FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
  ASSERT_NE(locker, INVALID_HANDLE_VALUE);
  OVERLAPPED range{};
  ASSERT_TRUE(
      LockFileEx(locker, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 4, 0, &range));
  ASSERT_EQ(fs_.Open(At("users.dat"), Intent::kReadWrite, &fd), 0);
  char buf[4];
  size_t got = 0;
  EXPECT_EQ(fs_.ReadAt(fd, 0, buf, sizeof buf, &got), EACCES) << "a locked range";
  size_t put = 0;
  EXPECT_EQ(fs_.WriteAt(fd, 8, "xy", 2, &put), 0) << "outside the locked range";
  EXPECT_EQ(fs_.Close(fd), 0);
  CloseHandle(locker);
}

// A created name is made fresh or not at all: a file, a directory or a second name of a file
// already there is never opened or written through.
TEST_F(WindowsFs, CreateNeverOpensWhatIsAtTheName) {
  Write("theme.dat", "old");
  ASSERT_TRUE(CreateHardLinkW((dir_ / "link.new").c_str(), (dir_ / "theme.dat").c_str(), nullptr));
  fs::create_directory(dir_ / "theme.new");
  std::vector<std::string> names = {"theme.dat", "link.new", "theme.new"};
  // Symbolic links, to the file and to nothing, where this process may make them (Windows asks
  // for a right or the developer mode).
  std::error_code made;
  fs::create_symlink(dir_ / "theme.dat", dir_ / "symlink.new", made);
  if (!made) names.push_back("symlink.new");
  fs::create_symlink(dir_ / "none.dat", dir_ / "dangling.new", made);
  if (!made) names.push_back("dangling.new");
  for (const std::string& name : names) {
    int fd = -1;
    EXPECT_EQ(fs_.Open(At(name), Intent::kCreate, &fd), EEXIST) << name;
    int dir_fd = -1;
    ASSERT_EQ(fs_.OpenDir(Dir(), &dir_fd), 0);
    EXPECT_EQ(fs_.OpenAt(dir_fd, name, Intent::kCreate, &fd), EEXIST) << name;
    EXPECT_EQ(fs_.Close(dir_fd), 0);
  }
  EXPECT_EQ(Read("theme.dat"), "old");
  EXPECT_FALSE(fs::exists(dir_ / "none.dat"));
}

// Two names of one file have one identity; another file has another. The open handle tells the
// same as the name.
TEST_F(WindowsFs, IdentityIsTheVolumeAndTheFileIndex) {
  Write("a.dat", "a");
  Write("b.dat", "b");
  ASSERT_EQ(fs_.Link(At("a.dat"), At("c.dat")), 0);
  FileInfo a, b, c;
  ASSERT_EQ(fs_.Stat(At("a.dat"), &a), 0);
  ASSERT_EQ(fs_.Stat(At("b.dat"), &b), 0);
  ASSERT_EQ(fs_.Stat(At("c.dat"), &c), 0);
  EXPECT_TRUE(a.id.known());
  EXPECT_EQ(a.id, c.id);
  EXPECT_NE(a.id, b.id);
  EXPECT_EQ(a.id.volume(), b.id.volume());
  EXPECT_EQ(a.links, 2u);
  EXPECT_TRUE(a.is_regular);
  EXPECT_FALSE(a.is_directory);
  int fd = -1;
  ASSERT_EQ(fs_.Open(At("c.dat"), Intent::kRead, &fd), 0);
  FileInfo held;
  ASSERT_EQ(fs_.StatFd(fd, &held), 0);
  EXPECT_EQ(held.id, a.id);
  EXPECT_EQ(fs_.Close(fd), 0);
  FileInfo dir;
  ASSERT_EQ(fs_.Stat(Dir(), &dir), 0);
  EXPECT_TRUE(dir.is_directory);

  // A file is the same one through the handle that made it, by its path or in its directory,
  // as by its name.
  int dir_fd = -1;
  ASSERT_EQ(fs_.OpenDir(Dir(), &dir_fd), 0);
  for (const bool at : {false, true}) {
    SCOPED_TRACE(at ? "made in the opened directory" : "made by its path");
    const std::string name = at ? "e.dat" : "d.dat";
    int made = -1;
    ASSERT_EQ(at ? fs_.OpenAt(dir_fd, name, Intent::kCreate, &made)
                 : fs_.Open(At(name), Intent::kCreate, &made),
              0);
    FileInfo through_handle;
    FileInfo by_name;
    ASSERT_EQ(fs_.StatFd(made, &through_handle), 0);
    ASSERT_EQ(fs_.Stat(At(name), &by_name), 0);
    EXPECT_EQ(through_handle.id, by_name.id);
    EXPECT_EQ(through_handle.id.volume(), a.id.volume());
    // Still open, it replaces another file by a rename (as a copy that makes a file with other
    // names one of its own does): the handle tells the identity of the name it now has.
    ASSERT_EQ(fs_.Rename(At(name), At("b.dat")), 0);
    ASSERT_EQ(fs_.StatFd(made, &through_handle), 0);
    ASSERT_EQ(fs_.Stat(At("b.dat"), &by_name), 0);
    EXPECT_EQ(through_handle.id, by_name.id);
    EXPECT_EQ(fs_.Close(made), 0);
  }
  EXPECT_EQ(fs_.Close(dir_fd), 0);
}

// A replacement takes the place of the old file in one step and keeps the old file's attributes;
// its content is the new one's.
TEST_F(WindowsFs, RenameReplacesKeepingTheReplacedFilesAttributes) {
  Write("users.dat", "old");
  Write("users.new", "new content");
  ASSERT_TRUE(SetFileAttributesW((dir_ / "users.dat").c_str(), FILE_ATTRIBUTE_HIDDEN));
  ASSERT_EQ(fs_.Rename(At("users.new"), At("users.dat")), 0);
  EXPECT_EQ(Read("users.dat"), "new content");
  EXPECT_FALSE(fs::exists(dir_ / "users.new"));
  EXPECT_NE(GetFileAttributesW((dir_ / "users.dat").c_str()) & FILE_ATTRIBUTE_HIDDEN, 0u);

  // Where nothing is replaced, the file is moved.
  Write("theme.new", "theme");
  ASSERT_EQ(fs_.Rename(At("theme.new"), At("theme.dat")), 0);
  EXPECT_EQ(Read("theme.dat"), "theme");
}

// The relative operations act in the directory the handle has open, and take plain names only.
TEST_F(WindowsFs, AtOperationsStayInTheOpenedDirectory) {
  fs::create_directory(dir_ / "data");
  Write("data/users.dat", "u");
  int dir_fd = -1;
  ASSERT_EQ(fs_.OpenDir(At("data"), &dir_fd), 0);
  // The directory moves; its handle follows it.
  fs::rename(dir_ / "data", dir_ / "moved");
  int fd = -1;
  ASSERT_EQ(fs_.OpenAt(dir_fd, "users.dat", Intent::kRead, &fd), 0);
  EXPECT_EQ(fs_.Close(fd), 0);
  if (UnderWine()) {
    // Wine removes and renames by the name a file was opened with.
    EXPECT_EQ(fs_.Close(dir_fd), 0);
    ASSERT_EQ(fs_.OpenDir(At("moved"), &dir_fd), 0);
  }
  ASSERT_EQ(fs_.OpenAt(dir_fd, "users.new", Intent::kCreate, &fd), 0);
  size_t put = 0;
  ASSERT_EQ(fs_.Write(fd, "new", 3, &put), 0);
  EXPECT_EQ(fs_.Close(fd), 0);
  EXPECT_EQ(fs_.RenameAt(dir_fd, "users.new", dir_fd, "users.dat"), 0);
  EXPECT_EQ(Read("moved/users.dat"), "new");
  EXPECT_EQ(fs_.UnlinkAt(dir_fd, "users.dat"), 0);
  EXPECT_FALSE(fs::exists(dir_ / "moved" / "users.dat"));
  for (const char* name : {"", ".", "..", "a\\b", "a/b", "users.dat:stream"}) {
    EXPECT_EQ(fs_.OpenAt(dir_fd, name, Intent::kRead, &fd), EINVAL) << name;
    EXPECT_EQ(fs_.UnlinkAt(dir_fd, name), EINVAL) << name;
  }
  EXPECT_EQ(fs_.Close(dir_fd), 0);
}

// One run at a time per directory: a second lock is refused until the first is let go; the
// locked directory stays open to everything else.
TEST_F(WindowsFs, TheLockIsOneAtATime) {
  int first = -1;
  int second = -1;
  ASSERT_EQ(fs_.LockDir(Dir(), &first), 0);
  EXPECT_EQ(fs_.LockDir(Dir(), &second), EWOULDBLOCK);
  int dir_fd = -1;
  ASSERT_EQ(fs_.OpenDir(Dir(), &dir_fd), 0);
  EXPECT_EQ(fs_.Close(dir_fd), 0);
  Write("inside.dat", "x");
  std::vector<std::string> names;
  EXPECT_EQ(fs_.ListDir(Dir(), &names), 0);
  EXPECT_EQ(names, std::vector<std::string>{"inside.dat"});
  EXPECT_EQ(fs_.Close(first), 0);
  ASSERT_EQ(fs_.LockDir(Dir(), &second), 0);
  EXPECT_EQ(fs_.Close(second), 0);
}

// Names are UTF-8 in the program; a name Windows would take for a device, and a path longer than
// the old limit of 260 characters, are plain files.
TEST_F(WindowsFs, NamesAsTheProgramSpellsThem) {
  std::vector<std::string> names = {"caf\xc3\xa9.dat", "users.dat"};
  if (!UnderWine()) names.insert(names.end(), {"con.dat", "NUL"});
  for (const std::string& name : names) Write(name, name);
  for (const std::string& name : names) EXPECT_EQ(Read(name), name);
  std::vector<std::string> listed;
  ASSERT_EQ(fs_.ListDir(Dir(), &listed), 0);
  std::sort(listed.begin(), listed.end());
  std::vector<std::string> expected = names;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(listed, expected);

  std::string deep;
  for (int i = 0; i < 12; ++i) {
    deep += std::string(30, static_cast<char>('a' + i)) + "\\";
    ASSERT_EQ(fs_.MakeDir(At(deep)), 0) << deep.size();
  }
  ASSERT_GT(At(deep).size(), 300u);
  Write(deep + "users.dat", "deep");
  EXPECT_EQ(Read(deep + "users.dat"), "deep");
  // Forward slashes read the same.
  std::string forward = At(deep + "users.dat");
  std::replace(forward.begin(), forward.end(), '\\', '/');
  FileInfo info;
  EXPECT_EQ(fs_.Stat(forward, &info), 0);
  EXPECT_EQ(info.size, 4);
  int fd = -1;
  EXPECT_EQ(fs_.Open(Dir() + "broken\xff.dat", Intent::kCreate, &fd), EILSEQ);
}

// What the dry run and the space check ask of a file system, and the flush of all it wrote.
TEST_F(WindowsFs, SpaceTimesAndFlushes) {
  Write("users.dat", "0123456789");
  SpaceInfo space;
  ASSERT_EQ(fs_.Space(Dir(), &space), 0);
  FileInfo dir;
  ASSERT_EQ(fs_.Stat(Dir(), &dir), 0);
  EXPECT_EQ(space.volume, dir.id.volume());
  EXPECT_GT(space.available, 0u);
  EXPECT_TRUE(space.writable);
  EXPECT_FALSE(space.read_only);
  SpaceInfo file_space;
  ASSERT_EQ(fs_.Space(At("users.dat"), &file_space), 0);
  EXPECT_EQ(file_space.volume, space.volume);

  const time_t when = 946684800;  // 2000-01-01 00:00:00 UTC
  ASSERT_EQ(fs_.SetMTime(At("users.dat"), when), 0);
  FileInfo info;
  ASSERT_EQ(fs_.Stat(At("users.dat"), &info), 0);
  EXPECT_EQ(info.mtime, when);
  EXPECT_EQ(info.mtime_nsec, 0);
  // A kept file put back shows its time to the system's tick: 100 ns on Windows.
  ASSERT_EQ(fs_.SetMTime(At("users.dat"), when, 123456700), 0);
  ASSERT_EQ(fs_.Stat(At("users.dat"), &info), 0);
  EXPECT_EQ(info.mtime, when);
  EXPECT_EQ(info.mtime_nsec, 123456700);

  int fd = -1;
  ASSERT_EQ(fs_.Open(At("users.dat"), Intent::kReadWrite, &fd), 0);
  size_t put = 0;
  ASSERT_EQ(fs_.WriteAt(fd, 2, "ab", 2, &put), 0);
  int64_t at = -1;
  ASSERT_EQ(fs_.Tell(fd, &at), 0);
  EXPECT_EQ(at, 0) << "a write at an offset keeps the position";
  ASSERT_EQ(fs_.Truncate(fd, 6), 0);
  int64_t size = 0;
  ASSERT_EQ(fs_.Size(fd, &size), 0);
  EXPECT_EQ(size, 6);
  ASSERT_EQ(fs_.SetMode(fd, 0444), 0);
  EXPECT_EQ(fs_.SyncFileSystem(Dir()), 0);
  EXPECT_EQ(fs_.Close(fd), 0);
  ASSERT_EQ(fs_.Stat(At("users.dat"), &info), 0);
  EXPECT_EQ(info.mode, 0444u);
  EXPECT_EQ(Read("users.dat"), "01ab45");
  EXPECT_EQ(fs_.SyncDir(Dir()), 0);
  EXPECT_EQ(fs_.SyncFileSystem(Dir()), 0);
  EXPECT_EQ(fs_.Exists(At("users.dat")), 0);
  EXPECT_EQ(fs_.Exists(At("none.dat")), ENOENT);
  ASSERT_TRUE(SetFileAttributesW((dir_ / "users.dat").c_str(), FILE_ATTRIBUTE_NORMAL));
  EXPECT_EQ(fs_.Unlink(At("users.dat")), 0);
  EXPECT_EQ(fs_.Unlink(At("users.dat")), ENOENT);
}

// A file put back from a copy shows the kept file's time to the 100 nanoseconds that the file
// system keeps; an empty directory is removed, one that holds a file is not; a directory's mode is
// left alone (Windows gives directories no read-only meaning).
TEST_F(WindowsFs, TimesToTheHundredNanosecondsAndDirectoriesRemoved) {
  Write("users.dat", "u");
  const time_t when = 946684800;  // 2000-01-01 00:00:00 UTC
  ASSERT_EQ(fs_.SetMTime(At("users.dat"), when, 123456789), 0);
  FileInfo info;
  ASSERT_EQ(fs_.Stat(At("users.dat"), &info), 0);
  EXPECT_EQ(info.mtime, when);
  EXPECT_EQ(info.mtime_nsec, 123456700);
  EXPECT_EQ(fs_.SetMTime(At("users.dat"), when, 1000000000), EINVAL);

  ASSERT_EQ(fs_.MakeDir(At("kept")), 0);
  int dir_fd = -1;
  ASSERT_EQ(fs_.OpenDir(At("kept"), &dir_fd), 0);
  EXPECT_EQ(fs_.SetMode(dir_fd, 0700), 0);
  EXPECT_EQ(fs_.Close(dir_fd), 0);
  Write("kept/list", "l");
  EXPECT_EQ(fs_.RemoveDir(At("kept")), ENOTEMPTY);
  ASSERT_EQ(fs_.Unlink(At("kept/list")), 0);
  EXPECT_EQ(fs_.RemoveDir(At("kept")), 0);
  EXPECT_FALSE(fs::exists(dir_ / "kept"));
  EXPECT_EQ(fs_.RemoveDir(At("kept")), ENOENT);
  EXPECT_EQ(fs_.SyncFileSystem(Dir()), 0);
}

}  // namespace
}  // namespace upgrade
