// The built program in a data directory that others may write to, run as root: names planted
// where the program creates its files, files of another owner, and data files that are no
// regular files or too large for the formats.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/testing/config_file.h"
#include "tests/testing/expected_output.h"
#include "tests/testing/temp_dir.h"

namespace upgrade {
namespace {

namespace fs = std::filesystem;

using testing::ByteVec;
using testing::Ended;
using testing::kLatest;
using testing::ReadFile;
using testing::RunProgramStreams;
using testing::TempDir;
using testing::VersionOf;
using testing::WriteFile;

const std::string kBinary = UPGRADE_BINARY;
const std::string kMakeSample = MAKE_SAMPLE_BINARY;

// Owner and group of the board's own user: no account is needed for a number.
constexpr uid_t kBoardUid = 4321;
constexpr gid_t kBoardGid = 4322;

struct Entry {
  uid_t uid;
  gid_t gid;
  mode_t mode;  // type and permission bits, as lstat tells them
};

// Every entry under `root`, not following links.
std::map<std::string, Entry> Entries(const std::string& root) {
  std::map<std::string, Entry> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    struct stat st;
    if (lstat(e.path().c_str(), &st) != 0) continue;
    out[e.path().lexically_relative(root).string()] = {st.st_uid, st.st_gid, st.st_mode};
  }
  return out;
}

// Runs the program in `root`, ended by force after `limit`: a run that hangs fails the test
// instead of stopping it. `signal_after` sends SIGTERM once that much time has passed.
struct Outcome {
  int status = -1;  // exit status, or 128 + the signal that ended it
  bool timed_out = false;
  std::chrono::milliseconds took{};
};

Outcome RunUpgrade(const std::string& root, std::chrono::milliseconds limit,
                   std::optional<std::chrono::milliseconds> signal_after = std::nullopt) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(root.c_str()) != 0) _exit(126);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    execl(kBinary.c_str(), kBinary.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  Outcome run;
  bool signalled = false;
  for (;;) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (!signalled && signal_after && elapsed >= *signal_after) {
      kill(pid, SIGTERM);
      signalled = true;
    }
    if (elapsed > limit) {
      run.timed_out = true;
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  run.took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  return run;
}

class SharedDirectory : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: files of another owner";
    root_ = dir_.path() + "bbs/";
    const auto made = RunProgramStreams(kMakeSample, {root_, "--preset", "small", "--seed", "11"});
    ASSERT_EQ(made.status, 0) << made.err;
    outside_ = dir_.path() + "outside/";
    fs::create_directory(outside_);
  }

  std::string Data(const std::string& name) const { return root_ + "data/" + name; }

  TempDir dir_;
  std::string root_;
  std::string outside_;
};

// A user who may write every file but not the data directory, where the journal keeps its
// backups: the stage does not begin, its line names the file it could not keep, and standard
// error names the directory as the cause. Nothing changes.
TEST_F(SharedDirectory, AUserWhoCannotWriteTheDataDirectoryIsToldThatItIsTheCause) {
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  for (const auto& e : fs::recursive_directory_iterator(root_)) {
    ASSERT_EQ(chmod(e.path().c_str(), e.is_directory() ? 0777 : 0666), 0) << e.path();
  }
  ASSERT_EQ(chmod(root_.c_str(), 0777), 0);
  ASSERT_EQ(chmod(Data("").c_str(), 0755), 0);
  const auto before = Entries(root_);
  const auto bytes_before = testing::SnapshotTree(root_);

  ASSERT_EQ(chdir(root_.c_str()), 0);
  const Ended run = testing::RunAsUser(testing::kUnprivilegedUser, kBinary);
  EXPECT_EQ(run.status, 3) << run.out << run.err;
  EXPECT_NE(run.out.find("UNABLE TO BACK UP " + root_ + "msgs/"), std::string::npos) << run.out;
  EXPECT_NE(
      run.err.find("upgrade: the data directory " + Data("") + " cannot be written by this user"),
      std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find(": " + Data("") + ": Permission denied;"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find(".jlr: Permission denied"), std::string::npos) << run.err;
  EXPECT_EQ(testing::SnapshotTree(root_), bytes_before);
  EXPECT_EQ(Entries(root_).size(), before.size());

  // The check says so once for each file a run would create there; the two group files share
  // one temporary file.
  const Ended check = testing::RunAsUser(testing::kUnprivilegedUser, kBinary, {"--check"});
  EXPECT_EQ(check.status, 1);
  const std::string out = testing::Unwrapped(check.out);
  EXPECT_NE(out.find(Data("") + " is not writable: a run could not create its undo journal"),
            std::string::npos)
      << out;
  const std::string temp = Data("newgroups.temp") + " cannot be created";
  const size_t first = out.find(temp);
  EXPECT_NE(first, std::string::npos) << out;
  EXPECT_EQ(out.find(temp, first + 1), std::string::npos) << out;
  EXPECT_EQ(testing::SnapshotTree(root_), bytes_before);
}

// What someone with write access to the directories plants at a name the program creates.
enum class Planted { kLinkToOutside, kDanglingLink, kHardLink, kFifo };

TEST_F(SharedDirectory, NothingPlantedAtACreatedNameIsWrittenThrough) {
  const char* const names[] = {
      "data/users.new",
      "data/fbases.new",
      "data/mbases.new",
      "data/event.new",
      "data/theme.new",
      "data/newgroups.temp",
      "msgs/mb0001/mb0001.newscn",
      "data/fb0001.newscn",
      "data/fb0001.dfx",
      "data/upgrade.jnl.tmp",
      "farlon.tmp",
  };
  const struct {
    Planted kind;
    const char* what;
  } kinds[] = {
      {Planted::kLinkToOutside, "symbolic link to an outside file"},
      {Planted::kDanglingLink, "dangling symbolic link"},
      {Planted::kHardLink, "hard link to an outside file"},
      {Planted::kFifo, "FIFO"},
  };
  const ByteVec victim_bytes = {'k', 'e', 'e', 'p', 0, 1, 2, 3};
  const std::string victim = outside_ + "victim";
  const std::string absent = outside_ + "absent";
  // One pristine installation, copied for every case.
  const std::string pristine = dir_.path() + "pristine/";
  fs::copy(root_, pristine, fs::copy_options::recursive);
  for (const char* name : names) {
    for (const auto& kind : kinds) {
      SCOPED_TRACE(std::string(name) + ": " + kind.what);
      fs::remove_all(root_);
      fs::copy(pristine, root_, fs::copy_options::recursive);
      fs::remove(victim);
      WriteFile(victim, victim_bytes);
      ASSERT_EQ(chmod(victim.c_str(), 0600), 0);
      const std::string at = root_ + name;
      ASSERT_FALSE(fs::exists(fs::symlink_status(at))) << "the sample holds no " << name;
      switch (kind.kind) {
        case Planted::kLinkToOutside:
          ASSERT_EQ(symlink(victim.c_str(), at.c_str()), 0);
          break;
        case Planted::kDanglingLink:
          ASSERT_EQ(symlink(absent.c_str(), at.c_str()), 0);
          break;
        case Planted::kHardLink:
          ASSERT_EQ(link(victim.c_str(), at.c_str()), 0);
          break;
        case Planted::kFifo:
          ASSERT_EQ(mkfifo(at.c_str(), 0666), 0);
          break;
      }
      const Outcome run = RunUpgrade(root_, std::chrono::seconds(60));
      ASSERT_FALSE(run.timed_out);
      EXPECT_LT(run.took, std::chrono::seconds(20));
      // The stale entry is removed and the run goes through.
      EXPECT_EQ(run.status, 0);
      EXPECT_EQ(VersionOf(ReadFile(root_ + "farlon.dat")), kLatest);
      EXPECT_EQ(ReadFile(victim), victim_bytes);
      struct stat st;
      ASSERT_EQ(stat(victim.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0600u);
      EXPECT_EQ(st.st_nlink, 1u);
      EXPECT_FALSE(fs::exists(fs::symlink_status(absent)));
      // No data file has become a link to somewhere else.
      for (const auto& [path, entry] : Entries(root_)) {
        EXPECT_FALSE(S_ISLNK(entry.mode)) << path;
      }
    }
  }
}

// Modes as a board's own files may have them; the directories its user may write to.
mode_t BoardMode(const fs::path& path) {
  const std::string ext = path.extension().string();
  if (path.filename() == "users.dat") return 0640;
  if (ext == ".dir") return 0640;
  if (ext == ".scn") return 0600;
  if (ext == ".jlr") return 0664;
  return 0660;
}

TEST_F(SharedDirectory, ARootRunKeepsTheOwnerGroupAndModeOfEveryFile) {
  for (const auto& e : fs::recursive_directory_iterator(root_)) {
    ASSERT_EQ(lchown(e.path().c_str(), kBoardUid, kBoardGid), 0);
    ASSERT_EQ(chmod(e.path().c_str(), e.is_directory() ? 0770 : BoardMode(e.path())), 0);
  }
  ASSERT_EQ(chown(root_.c_str(), kBoardUid, kBoardGid), 0);
  const auto before = Entries(root_);
  const Outcome run = RunUpgrade(root_, std::chrono::seconds(60));
  ASSERT_FALSE(run.timed_out);
  ASSERT_EQ(run.status, 0);
  ASSERT_EQ(VersionOf(ReadFile(root_ + "farlon.dat")), kLatest);
  const auto after = Entries(root_);
  for (const auto& [path, was] : before) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(after.count(path));
    const Entry& now = after.at(path);
    EXPECT_EQ(now.uid, kBoardUid);
    EXPECT_EQ(now.gid, kBoardGid);
    EXPECT_EQ(now.mode, was.mode);
  }
  // A file that replaces none takes the owner of the base's file it is built beside: an index
  // its list's, a first scan file of a message base its lastread file's, of a file base its
  // list's.
  std::map<std::string, size_t> created;
  for (const auto& [path, now] : after) {
    if (before.count(path)) continue;
    SCOPED_TRACE(path);
    if (path == "data/upgrade.log") {
      // The log of runs stays the running user's, as the undo journal does.
      EXPECT_EQ(now.uid, 0u);
      EXPECT_TRUE(S_ISREG(now.mode));
      continue;
    }
    const fs::path p(path);
    const bool message_base = path.rfind("msgs/", 0) == 0;
    ASSERT_TRUE(p.extension() == ".dfx" || p.extension() == ".scn")
        << "no other file is left that was not there";
    const std::string from = fs::path(p).replace_extension(message_base ? ".jlr" : ".dir");
    ASSERT_TRUE(before.count(from));
    const Entry& source = before.at(from);
    EXPECT_EQ(now.uid, source.uid);
    EXPECT_EQ(now.gid, source.gid);
    EXPECT_EQ(now.mode, source.mode);
    ++created[p.extension().string() + (message_base ? " of a message base" : "")];
  }
  // The sample has bases of each kind without the file.
  EXPECT_GT(created[".dfx"], 0u);
  EXPECT_GT(created[".scn of a message base"], 0u);
}

TEST_F(SharedDirectory, AFifoInPlaceOfTheThemesNeverHoldsTheRun) {
  const std::string theme = Data("theme.dat");
  ASSERT_TRUE(fs::remove(theme));
  ASSERT_EQ(mkfifo(theme.c_str(), 0660), 0);
  const Outcome run = RunUpgrade(root_, std::chrono::seconds(60), std::chrono::milliseconds(300));
  ASSERT_FALSE(run.timed_out);
  EXPECT_LT(run.took, std::chrono::seconds(20));
  EXPECT_TRUE(fs::is_fifo(theme));
  // Ended by the interrupt, or by the theme stage that could not open its file: either way the
  // data stands before the themes, never past them.
  const std::string version = VersionOf(ReadFile(root_ + "farlon.dat"));
  EXPECT_TRUE(version == "1.10 A11" || version == "1.12 A3") << version;
  EXPECT_FALSE(fs::exists(Data("theme.new")));
  EXPECT_FALSE(fs::exists(Data("upgrade.jnl")));
}

// Every entry under `root` with its kind, mode, size and, below 1 MiB, its bytes: a sparse file
// of gigabytes is compared by its size.
std::map<std::string, std::string> Contents(const std::string& root) {
  std::map<std::string, std::string> out;
  for (const auto& [path, entry] : Entries(root)) {
    std::string v = std::to_string(entry.mode);
    // The log of runs, which each run appends to.
    if (S_ISREG(entry.mode) && path == "data/upgrade.log") {
      out[path] = v;
      continue;
    }
    if (S_ISREG(entry.mode)) {
      const uintmax_t size = fs::file_size(root + path);
      v.push_back(' ');
      v.append(std::to_string(size));
      if (size < (1u << 20)) {
        const ByteVec bytes = ReadFile(root + path);
        v.push_back(' ');
        v.append(bytes.begin(), bytes.end());
      }
    }
    out[path] = v;
  }
  return out;
}

// Runs the program with `args` in `root` and captures both streams.
Ended RunIn(const std::string& root, const std::vector<std::string>& args = {}) {
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd) == nullptr || chdir(root.c_str()) != 0) return {};
  Ended r = RunProgramStreams(kBinary, args);
  if (chdir(cwd) != 0) return {};
  return r;
}

// The run stops at the failed stage with its files as they were.
constexpr int kStageFailedStatus = 3;

TEST_F(SharedDirectory, AFileNameHoldingANulByteIsNoFileName) {
  constexpr size_t kFileBaseSize = 495;
  constexpr size_t kFileNameAt = 104;
  const char* const names[] = {"users.dat", "../../outside/victim"};
  const std::string pristine = dir_.path() + "pristine/";
  fs::copy(root_, pristine, fs::copy_options::recursive);
  const ByteVec victim_bytes = {'v', 0, 'v'};
  WriteFile(outside_ + "victim", victim_bytes);
  for (const char* name : names) {
    SCOPED_TRACE(name);
    fs::remove_all(root_);
    fs::copy(pristine, root_, fs::copy_options::recursive);
    ByteVec bases = ReadFile(Data("fbases.dat"));
    ASSERT_GE(bases.size(), 2 * kFileBaseSize) << "two file bases at least";
    // The second base's name: the name, then a NUL inside the counted length.
    const std::string value = std::string(name) + '\0';
    bases[kFileBaseSize + kFileNameAt] = static_cast<uint8_t>(value.size());
    std::copy(value.begin(), value.end(), bases.begin() + kFileBaseSize + kFileNameAt + 1);
    WriteFile(Data("fbases.dat"), bases);
    testing::MakeLog(Data("upgrade.log"));
    const auto before = testing::SnapshotTree(root_);
    const ByteVec users = ReadFile(Data("users.dat"));
    const std::string line = "FBASES.DAT RECORD 2 NAMES A FILE WITH A NUL BYTE IN ITS NAME";

    const Ended check = RunIn(root_, {"--check"});
    EXPECT_EQ(check.status, 1) << check.out;
    EXPECT_NE(check.out.find(line), std::string::npos) << check.out;

    const Ended run = RunIn(root_);
    EXPECT_EQ(run.status, kStageFailedStatus) << run.out << run.err;
    EXPECT_NE(run.out.find(line + "\n"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find('\0'), std::string::npos);
    EXPECT_EQ(testing::SnapshotTree(root_), before);
    EXPECT_EQ(ReadFile(Data("users.dat")), users);
    EXPECT_EQ(ReadFile(outside_ + "victim"), victim_bytes);
  }
}

// The bytes of a text that a terminal would act on: the control characters but the line ends,
// DEL, and the C1 controls as lone bytes or in UTF-8.
std::string RawControls(const std::string& text) {
  std::string found;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    const bool c1_utf8 = b == 0xC2 && i + 1 < text.size() &&
                         static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                         static_cast<unsigned char>(text[i + 1]) <= 0x9F;
    if ((b < 0x20 && b != '\n') || b == 0x7F || (b >= 0x80 && b <= 0x9F) || c1_utf8) {
      found.append(std::to_string(b)).append(" at ").append(std::to_string(i)).append("; ");
    }
  }
  return found;
}

// A message base whose FileName and Path hold escape sequences, a line end and C1 controls, and
// whose lastread file cannot be opened (a FIFO stands there): the lines on both streams
// that name it show those bytes as \xNN, in the run and in the check.
TEST_F(SharedDirectory, ControlCharactersFromTheDataAreShownEscaped) {
  constexpr size_t kBaseSize = 640;
  constexpr size_t kFileNameAt = 116;
  constexpr size_t kPathAt = 157;
  const std::string name = "\x1b[2J\x1b]0;x\x07\x7f";
  const std::string dir = root_ + "msgs/\r\n\x9b\xc2\x9b/";
  fs::create_directory(dir);
  ASSERT_EQ(mkfifo((dir + name + ".jlr").c_str(), 0644), 0);
  ByteVec bases = ReadFile(Data("mbases.dat"));
  ASSERT_GE(bases.size(), kBaseSize);
  for (const auto& [at, value] : {std::pair{kFileNameAt, name}, std::pair{kPathAt, dir}}) {
    bases[at] = static_cast<uint8_t>(value.size());
    std::copy(value.begin(), value.end(), bases.begin() + static_cast<std::ptrdiff_t>(at) + 1);
  }
  WriteFile(Data("mbases.dat"), bases);
  const std::string shown_name = "\\x1b[2J\\x1b]0;X\\x07\\x7f.JLR";
  const std::string shown_dir = root_ + "msgs/\\x0d\\x0a\\x9b\\xc2\\x9b/";

  const Ended run = RunIn(root_);
  EXPECT_EQ(run.status, kStageFailedStatus) << run.out << run.err;
  EXPECT_EQ(RawControls(run.out), "") << run.out;
  EXPECT_EQ(RawControls(run.err), "") << run.err;
  EXPECT_NE(run.out.find("UNABLE TO OPEN " + shown_name + "\n"), std::string::npos) << run.out;
  EXPECT_NE(run.err.find(shown_dir + "\\x1b[2J\\x1b]0;x\\x07\\x7f.jlr: not a regular file"),
            std::string::npos)
      << run.err;

  const Ended check = RunIn(root_, {"--check"});
  EXPECT_EQ(check.status, 1);
  EXPECT_EQ(RawControls(check.out), "") << check.out;
  EXPECT_NE(testing::Unwrapped(check.out).find(shown_dir), std::string::npos) << check.out;
}

TEST_F(SharedDirectory, ALastreadFileKeptElsewhereThroughALinkIsPutBackThere) {
  const std::string link = root_ + "msgs/mb0001/mb0001.jlr";
  // Elsewhere, but in a directory of the installation.
  const std::string target = Data("kept-mb0001.jlr");
  const ByteVec lastread = ReadFile(link);
  ASSERT_FALSE(lastread.empty()) << "the sample's lastread file holds pointers";
  fs::rename(link, target);
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  // The stage's last conversion cannot create an index: a directory stands at its name.
  fs::create_directories(Data("fb0001.dfx") + "/inside");
  const Ended run = RunIn(root_);
  ASSERT_NE(run.out.find("UNABLE TO CREATE FB0001.DFX"), std::string::npos) << run.out;
  ASSERT_NE(run.out.find("The files of this stage were restored"), std::string::npos) << run.out;
  EXPECT_EQ(VersionOf(ReadFile(root_ + "farlon.dat")), "1.10 A11");
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::read_symlink(link), target);
  EXPECT_EQ(ReadFile(target), lastread);
}

// A link planted at a lastread file could have a run as root rewrite any file: a link to a file
// outside the installation's directories stops the stage before it starts.
TEST_F(SharedDirectory, ALastreadLinkToAFileOutsideIsNeverWritten) {
  const std::string link = root_ + "msgs/mb0001/mb0001.jlr";
  const std::string victim = outside_ + "victim";
  const ByteVec lastread = ReadFile(link);
  ASSERT_FALSE(lastread.empty()) << "the sample's lastread file holds pointers";
  // The victim holds what the lastread file held, so a rewrite would change its bytes.
  WriteFile(victim, lastread);
  fs::remove(link);
  ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
  testing::MakeLog(Data("upgrade.log"));
  const auto before = testing::SnapshotTree(root_);
  const Ended run = RunIn(root_);
  EXPECT_EQ(run.status, kStageFailedStatus) << run.out << run.err;
  EXPECT_NE(run.out.find("UNABLE TO BACK UP " + link), std::string::npos) << run.out;
  EXPECT_NE(run.err.find("outside the installation"), std::string::npos) << run.err;
  EXPECT_EQ(ReadFile(victim), lastread);
  EXPECT_EQ(testing::SnapshotTree(root_), before);
}

TEST_F(SharedDirectory, AListOf3GiBIsRefusedByName) {
  const std::string list = Data("fb0001.dir");
  ASSERT_TRUE(fs::exists(list));
  // Sparse: no disk space, a size past every 32-bit offset.
  fs::resize_file(list, uint64_t{3} << 30);
  testing::MakeLog(Data("upgrade.log"));
  const auto before = Contents(root_);

  const Ended check = RunIn(root_, {"--check"});
  EXPECT_EQ(check.status, 1);
  EXPECT_NE(check.out.find(list + " is 2 GiB or more"), std::string::npos) << check.out;

  const Ended run = RunIn(root_);
  EXPECT_NE(run.out.find("UNABLE TO OPEN FB0001.DIR\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("The files of this stage were restored"), std::string::npos) << run.out;
  // The sanitizer build reports any overflow on the way on standard error.
  EXPECT_EQ(run.err.find("runtime error"), std::string::npos) << run.err;
  EXPECT_EQ(Contents(root_), before);
}

}  // namespace
}  // namespace upgrade
