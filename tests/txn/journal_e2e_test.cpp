// The built program against undo journals it did not write, base directories that went away
// under a stage, and backups that a killed run left behind, on a generated installation.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/testing/expected_output.h"
#include "tests/txn/installation.h"

namespace upgrade {
namespace {

using testing::ByteVec;
using testing::Child;
using testing::Differences;
using testing::Ended;
using testing::Exists;
using testing::kClosing;
using testing::kLatest;
using testing::kRecovered;
using testing::Masked;
using testing::ReadFile;
using testing::RunWith;
using testing::Snapshot;
using testing::SnapshotTree;
using testing::Start;
using testing::StoredVersion;
using testing::TempDir;
using testing::Tree;
using testing::Wait;
using testing::WaitForFile;
using testing::WriteFile;

namespace fs = std::filesystem;

const std::string kBinary = UPGRADE_BINARY;
const std::string kHooked = UPGRADE_HOOKED_BINARY;

ByteVec Bytes(const std::string& text) {
  return ByteVec(text.begin(), text.end());
}

std::string Text(const ByteVec& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// A journal entry as the program writes one: tag, length, ':', the path's bytes.
std::string Entry(const std::string& tag, const std::string& path) {
  return tag + " " + std::to_string(path.size()) + ":" + path + "\n";
}

// The user the board's files belong to; the tests run as root, who converts them.
constexpr uid_t kBoardUser = 65534;

// CRC-64 as the journal records a copy's content: the reflected polynomial 0xAD93D23594C935A9
// from all ones, bit by bit.
uint64_t Crc64(const ByteVec& bytes) {
  uint64_t crc = ~uint64_t{0};
  for (const uint8_t b : bytes) {
    crc ^= b;
    for (int k = 0; k < 8; ++k)
      crc = (crc & 1) != 0 ? (crc >> 1) ^ 0x95AC9329AC4BC9B5ULL : crc >> 1;
  }
  return crc;
}

struct stat LookAt(const std::string& path) {
  struct stat st = {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st;
}

// The journal's record of the directory `path` lies in, as the program writes it.
std::string At(const std::string& path) {
  const std::string dir = fs::path(path).parent_path().string();
  struct stat st = {};
  if (stat(dir.empty() ? "." : dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return "at none\n";
  return "at " + std::to_string(st.st_dev) + " " + std::to_string(st.st_ino) + "\n";
}

// The journal's record of a backup that stands at `backup` now.
std::string Kept(const std::string& backup) {
  const struct stat st = LookAt(backup);
  return "kept " + std::to_string(st.st_dev) + " " + std::to_string(st.st_ino) + " " +
         std::to_string(st.st_uid) + " " + std::to_string(st.st_gid) + " " +
         std::to_string(st.st_mode & 07777) + "\n";
}

// A file the stage would have created, one kept by a second name, one kept by a copy.
std::string Made(const std::string& path) {
  return Entry("N", path) + At(path);
}
std::string Linked(const std::string& path, const std::string& backup) {
  return Entry("L", path) + At(path) + Kept(backup);
}
std::string Copied(const std::string& path, const std::string& backup) {
  const ByteVec bytes = ReadFile(backup);
  return Entry("C", path) + At(path) + Kept(backup) + "copy " + std::to_string(bytes.size()) + " " +
         std::to_string(Crc64(bytes)) + "\n";
}

std::string JournalText(const std::string& entry, const std::vector<std::string>& lines,
                        const std::string& magic = "upgrade undo journal 2\n") {
  std::string text = magic + Entry("entry", entry);
  for (const std::string& line : lines) text += line;
  return text + "end " + std::to_string(lines.size()) + "\n";
}

// Root runs the tests on a tree of the board's user; another user can only play both parts.
bool AsRoot() {
  return geteuid() == 0;
}

// Runs `write` in a child process of the board's user, as an add-on of the board would: what it
// makes is that user's, and it can do only what that user may.
void AsBoardUser(const std::function<void()>& write) {
  if (!AsRoot()) {
    write();
    return;
  }
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (setgid(kBoardUser) != 0 || setuid(kBoardUser) != 0) _exit(2);
    // The child never returns into the test.
    try {
      write();
    } catch (...) {
      _exit(3);
    }
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Runs the program until the first stage has written its journal and kills it there (SIGKILL),
// `marker` the file through which the paused program says that it got there.
void KillInsideTheFirstStage(const std::string& marker) {
  fs::remove(marker);
  const Child first =
      Start(kHooked, {}, {{"UPGRADE_PAUSE_ON", "newgroups.temp"}, {"UPGRADE_PAUSE_FILE", marker}});
  ASSERT_TRUE(WaitForFile(marker));
  ASSERT_EQ(kill(first.pid, SIGKILL), 0);
  Wait(first);
}

// Moves `path` aside (to `path`.real) and puts a symbolic link to `target` in its place, as
// anyone who may write its directory can; Unswap puts it back.
void SwapForLink(const std::string& path, const std::string& target) {
  fs::rename(path, path + ".real");
  fs::create_symlink(target, path);
}
void Unswap(const std::string& path) {
  fs::remove(path);
  fs::rename(path + ".real", path);
}

// Gives a tree to the board's user, as a board's data and message directories are.
void GiveToBoard(const std::string& dir) {
  if (!AsRoot()) return;
  ASSERT_EQ(lchown(dir.c_str(), kBoardUser, kBoardUser), 0) << dir;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    ASSERT_EQ(lchown(entry.path().c_str(), kBoardUser, kBoardUser), 0) << entry.path();
  }
}

// The check breaks its long lines and indents what follows: the text as one line again.
std::string Unwrapped(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && i + 1 < text.size() && text[i + 1] == ' ') {
      while (i + 1 < text.size() && text[i + 1] == ' ') ++i;
      out += ' ';
      continue;
    }
    out += text[i];
  }
  return out;
}

bool HasBackups(const std::string& data) {
  for (const auto& entry : fs::directory_iterator(data)) {
    if (entry.path().filename().string().starts_with("upgrade.undo.")) return true;
  }
  return false;
}

class Journals : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path() + "bbs/";
    testing::MakeInstallation(root_);
    ASSERT_EQ(chdir(root_.c_str()), 0);
    // The generator names the data directory by its absolute path, as a sysop's farlon.dat does.
    const ByteVec cfg = ReadFile("farlon.dat");
    ASSERT_GE(cfg.size(), 99u + cfg[98]);
    data_ = std::string(cfg.begin() + 99, cfg.begin() + 99 + cfg[98]);
    ASSERT_EQ(data_, root_ + "data/");
    testing::MakeDir(dir_.path() + "outside");
    victim_ = dir_.path() + "outside/victim";
    WriteFile(victim_, Bytes("a file of someone else"));
  }

  TempDir dir_;
  std::string root_;
  std::string data_;
  std::string victim_;
};

// The run and the check over a journal that a run cannot use: both refuse with `refusal`, and
// nothing under `tree` changes.
void ExpectRefused(const std::string& tree, const std::string& journal,
                   const std::string& refusal) {
  const testing::TreeSnapshot before = SnapshotTree(tree);
  const Ended run = RunWith(kBinary, {});
  EXPECT_EQ(run.status, 1) << run.out;
  EXPECT_NE(run.out.find(refusal), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find(kRecovered), std::string::npos);
  const std::string why = "the undo journal " + journal + " cannot be used";
  EXPECT_EQ(run.err, "upgrade: " + why + "\n");
  EXPECT_TRUE(SnapshotTree(tree) == before) << "the run changed the tree";

  const Ended check = RunWith(kBinary, {"--check"});
  EXPECT_EQ(check.status, 1) << check.out;
  EXPECT_NE(Unwrapped(check.out).find(refusal), std::string::npos) << check.out;
  EXPECT_EQ(check.out.find("DAMAGED"), std::string::npos);
  EXPECT_TRUE(Unwrapped(check.out).ends_with("A run would refuse to start: " + why + ".\n"))
      << check.out;
  EXPECT_TRUE(SnapshotTree(tree) == before) << "the check changed the tree";
}

// A journal planted in the data directory names files outside the installation, or the
// configuration as a file to remove, or keeps a "backup" that is not the file it records, or is
// none that this program run by this user wrote: the run refuses before it touches anything, and
// the check says why. Each kind of entry (a file the stage made, one kept by a second name, one
// kept by a copy) against each target, as root over a tree that the board's user owns.
TEST_F(Journals, AJournalNamingOtherFilesIsRefusedAndNothingIsTouched) {
  struct Case {
    std::string name;
    std::function<std::string()> journal;  // its text, made after `prepare`
    std::string named;                     // the part of the refusal that names the cause
    std::function<void()> prepare = [] {};
    std::function<void()> undo = [] {};
    bool as_board = false;  // the board's user writes the journal (root's test only)
  };
  testing::MakeDir(root_ + "keep");
  WriteFile(root_ + "keep/victim", Bytes("kept by the sysop"));
  ASSERT_EQ(chmod(victim_.c_str(), 0640), 0);
  const std::string users = data_ + "users.dat";
  const std::string backup = data_ + "upgrade.undo.1";
  const std::string journal = data_ + "upgrade.jnl";
  const std::string config = root_ + "farlon.dat";
  const std::string base = root_ + "msgs/mb0001";
  ASSERT_TRUE(fs::is_directory(base));
  const std::string lastread = base + "/mb0001.jlr";
  ASSERT_TRUE(Exists(lastread));
  ASSERT_EQ(chmod(config.c_str(), 0640), 0);
  const ByteVec config_bytes = ReadFile(config);
  const struct stat config_before = LookAt(config);
  // The board's user reaches its directories; root owns the root and farlon.dat.
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
  GiveToBoard(data_);
  GiveToBoard(root_ + "msgs");
  auto plant = [&](const std::string& bytes) {
    AsBoardUser([&] { WriteFile(backup, Bytes(bytes)); });
  };
  // A second name of `path` at the backup's name, or an exact copy, as a run makes them; the
  // journal then records them, and the backup may be swapped afterwards.
  auto keep_link = [&](const std::string& path) { fs::create_hard_link(path, backup); };
  auto keep_copy = [&](const std::string& path) {
    fs::copy_file(path, backup);
    const struct stat st = LookAt(path);
    ASSERT_EQ(lchown(backup.c_str(), st.st_uid, st.st_gid), 0);
    ASSERT_EQ(chmod(backup.c_str(), st.st_mode & 07777), 0);
  };
  auto swap_base = [&] { SwapForLink(base, dir_.path() + "outside"); };
  auto unswap_base = [&] { Unswap(base); };
  const std::string entry = "1.10 A11";
  // Keeps `path` as a run does (a second name, or a copy) and records it in the journal, then
  // does `then`: what is swapped after the journal was written.
  std::string recorded;
  auto as_recorded = [&] { return recorded; };
  enum Kind { kLinked, kCopied };
  auto kept_then = [&](Kind kind, const std::string& path,
                       std::function<void()> then) -> std::function<void()> {
    return [&, kind, path, then] {
      if (kind == kLinked) {
        keep_link(path);
        recorded = JournalText(entry, {Linked(path, backup)});
      } else {
        keep_copy(path);
        recorded = JournalText(entry, {Copied(path, backup)});
      }
      then();
    };
  };
  // The board's user removes the backup and `puts` something of its own at its name.
  auto swap_backup = [&](std::function<void()> puts) -> std::function<void()> {
    return [&, puts] {
      AsBoardUser([&] {
        fs::remove(backup);
        puts();
      });
    };
  };
  const std::vector<Case> cases = {
      // Names outside the installation, for each kind of entry.
      {"made: an absolute path outside", [&] { return JournalText(entry, {Made(victim_)}); },
       "it names " + victim_},
      {"made: a relative path outside",
       [&] { return JournalText(entry, {Made("../outside/victim")}); },
       "it names ../outside/victim"},
      {"made: a path in the root", [&] { return JournalText(entry, {Made("keep/victim")}); },
       "it names keep/victim"},
      {"made: a step up from the data directory",
       [&] { return JournalText(entry, {Made(data_ + "../keep/victim")}); },
       "it names " + data_ + "../keep/victim"},
      {"made: a path holding NUL",
       [&] { return JournalText(entry, {Made(users + std::string(1, '\0') + "x")}); },
       "it names " + users + "?x"},
      {"made: farlon.dat", [&] { return JournalText(entry, {Made("farlon.dat")}); },
       "it names farlon.dat"},
      {"linked: a file outside", [&] { return JournalText(entry, {Linked(victim_, backup)}); },
       "it names " + victim_, [&] { plant("planted content"); }},
      {"linked: a step up",
       [&] { return JournalText(entry, {Linked(data_ + "../keep/victim", backup)}); },
       "it names " + data_ + "../keep/victim", [&] { plant("planted content"); }},
      {"copied: a file outside", [&] { return JournalText(entry, {Copied(victim_, backup)}); },
       "it names " + victim_, [&] { plant("planted content"); }},
      {"copied: a step up",
       [&] { return JournalText(entry, {Copied(data_ + "../keep/victim", backup)}); },
       "it names " + data_ + "../keep/victim", [&] { plant("planted content"); }},
      // A base directory swapped for a link to a directory elsewhere after the journal
      // recorded it.
      {"made: a base directory swapped for a link", as_recorded,
       "the directory of " + base + "/victim is no longer the one it lay in",
       [&] {
         recorded = JournalText(entry, {Made(base + "/victim")});
         swap_base();
       },
       unswap_base},
      {"copied: a base directory swapped for a link", as_recorded,
       "the directory of " + lastread + " is no longer the one it lay in",
       kept_then(kCopied, lastread, swap_base), unswap_base},
      {"linked: a base directory swapped for a link", as_recorded,
       "the directory of " + lastread + " is no longer the one it lay in",
       kept_then(kLinked, lastread, swap_base), unswap_base},
      // farlon.dat, which only root may write, from a backup that the board's user planted.
      {"linked: farlon.dat from a planted backup", as_recorded,
       "its backup " + backup + " of farlon.dat is no longer the file that was kept",
       kept_then(kLinked, "farlon.dat", swap_backup([&] { WriteFile(backup, config_bytes); }))},
      {"copied: farlon.dat from a planted backup", as_recorded,
       "its backup " + backup + " of farlon.dat is no longer the file that was kept",
       kept_then(kCopied, "farlon.dat",
                 swap_backup([&] { WriteFile(backup, Bytes("planted header")); }))},
      // Backups swapped or changed after the journal recorded them.
      {"copied: a copy rewritten where it stands", as_recorded,
       "its backup " + backup + " of " + lastread + " is no longer the file that was kept",
       kept_then(kCopied, lastread,
                 [&] { AsBoardUser([&] { WriteFile(backup, Bytes("rewritten")); }); })},
      {"linked: a backup swapped for a symbolic link", as_recorded,
       "its backup " + backup + " of " + users + " is no longer the file that was kept",
       kept_then(kLinked, users, swap_backup([&] { fs::create_symlink(victim_, backup); }))},
      {"copied: a backup swapped for a second name of another file", as_recorded,
       "its backup " + backup + " of " + lastread + " is no longer the file that was kept",
       kept_then(kCopied, lastread, swap_backup([&] { fs::create_hard_link(users, backup); }))},
      // Gone, while the file holds what the stage wrote (a restore that put the copy back
      // would have left its old content).
      {"copied: a backup gone", as_recorded,
       "its backup " + backup + " of " + lastread + " is missing",
       kept_then(kCopied, lastread,
                 [&] {
                   fs::copy_file(lastread, lastread + ".real");
                   WriteFile(lastread, Bytes("as the stage wrote it"));
                   AsBoardUser([&] { fs::remove(backup); });
                 }),
       [&] { fs::rename(lastread + ".real", lastread); }},
      {"linked: the file's name swapped for a link", as_recorded,
       lastread + " is no longer a regular file",
       kept_then(kLinked, lastread, [&] { SwapForLink(lastread, victim_); }),
       [&] { Unswap(lastread); }},
      // Journals that this program, run by this user, cannot have written.
      {"a journal that the board's user wrote", [&] { return JournalText(entry, {Made(users)}); },
       "it belongs to uid 65534, not to the running user (uid 0) or root", [] {}, [] {}, true},
      {"the board's journal restoring farlon.dat", as_recorded, "it belongs to uid 65534",
       kept_then(kCopied, "farlon.dat", [] {}), [] {}, true},
      {"a journal that others may write", [&] { return std::string(); },
       "others may write it (mode 0666)",
       [&] {
         WriteFile(journal, Bytes(JournalText(entry, {Made(users)})));
         ASSERT_EQ(chmod(journal.c_str(), 0666), 0);
       }},
      {"a journal that its group may write", [&] { return std::string(); },
       "others may write it (mode 0664)",
       [&] {
         WriteFile(journal, Bytes(JournalText(entry, {Made(users)})));
         ASSERT_EQ(chmod(journal.c_str(), 0664), 0);
       }},
      {"a journal that is a symbolic link", [&] { return std::string(); }, "it is a symbolic link",
       [&] {
         WriteFile(root_ + "keep/journal", Bytes(JournalText(entry, {Made(users)})));
         fs::create_symlink(root_ + "keep/journal", journal);
       }},
      {"a journal of the earlier format",
       [&] { return JournalText(entry, {Entry("B", users)}, "upgrade undo journal 1\n"); },
       "it was written by an earlier version of upgrade, which recorded nothing to verify its "
       "backups by",
       [&] { keep_link(users); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.as_board && !AsRoot()) continue;
    c.prepare();
    if (!fs::exists(fs::symlink_status(journal))) {
      const std::string text = c.journal();
      if (c.as_board) {
        AsBoardUser([&] { WriteFile(journal, Bytes(text)); });
      } else {
        WriteFile(journal, Bytes(text));
        ASSERT_EQ(chmod(journal.c_str(), 0644), 0);
      }
    }
    ExpectRefused(dir_.path(), journal, "UNUSABLE UNDO JOURNAL " + journal + ": " + c.named);
    EXPECT_EQ(ReadFile(victim_), Bytes("a file of someone else"));
    c.undo();
    fs::remove(journal);
    fs::remove(backup);
  }
  EXPECT_EQ(ReadFile(root_ + "keep/victim"), Bytes("kept by the sysop"));
  // farlon.dat is the same file, root's, with its content.
  const struct stat config_after = LookAt(config);
  EXPECT_EQ(config_after.st_ino, config_before.st_ino);
  EXPECT_EQ(config_after.st_uid, config_before.st_uid);
  EXPECT_EQ(ReadFile(config), config_bytes);
  EXPECT_EQ(StoredVersion(), "1.10 A11");
  // With nothing planted, the same installation converts.
  const Ended run = RunWith(kBinary, {});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
}

// The entries of a journal as the program wrote it: each file's tag and path, in order (the
// backup of the entry at index i is upgrade.undo.<i + 1>).
std::vector<std::pair<std::string, std::string>> EntriesOf(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const std::string& line : testing::Lines(text)) {
    const size_t colon = line.find(':');
    if (line.size() < 4 || (line[0] != 'N' && line[0] != 'L' && line[0] != 'C') || line[1] != ' ' ||
        colon == std::string::npos) {
      continue;
    }
    out.emplace_back(line.substr(0, 1), line.substr(colon + 1));
  }
  return out;
}

// A run killed inside the first stage, as root over a tree of the board's user, leaves a journal
// that the next run acts on only while each backup is the file kept and each directory the one
// its files lay in: a backup swapped by the board's user (for the same bytes, even), a base
// directory swapped for a link, or the journal given away stops the next run before it changes
// anything; put right, the same journal is restored and the run completes as one never killed.
TEST_F(Journals, AKilledRunIsRestoredOnlyFromTheFilesItKept) {
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
  GiveToBoard(data_);
  GiveToBoard(root_ + "msgs");
  const Tree start = Snapshot();
  ASSERT_EQ(RunWith(kBinary, {}).status, 0);
  const Tree reference = Masked(Snapshot());
  testing::Restore(start);
  // The files put back are written anew, as root's.
  GiveToBoard(data_);
  GiveToBoard(root_ + "msgs");

  KillInsideTheFirstStage(dir_.path() + "paused");
  const std::string journal = data_ + "upgrade.jnl";
  ASSERT_TRUE(Exists(journal));
  const struct stat written = LookAt(journal);
  EXPECT_EQ(written.st_uid, geteuid());
  EXPECT_EQ(written.st_mode & 0022, 0u);
  // The kept lastread file of the first base, a copy, and a group file, a second name.
  const std::string base = root_ + "msgs/mb0001";
  const std::string lastread = base + "/mb0001.jlr";
  std::string lastread_backup;
  std::string groups_backup;
  const auto entries = EntriesOf(Text(ReadFile(journal)));
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::string backup = data_ + "upgrade.undo." + std::to_string(i + 1);
    if (entries[i] == std::make_pair(std::string("C"), lastread)) lastread_backup = backup;
    if (entries[i] == std::make_pair(std::string("L"), data_ + "groups_g.dat"))
      groups_backup = backup;
  }
  ASSERT_NE(lastread_backup, "") << Text(ReadFile(journal));
  ASSERT_NE(groups_backup, "") << Text(ReadFile(journal));
  ASSERT_TRUE(Exists(lastread_backup));
  ASSERT_TRUE(Exists(groups_backup));
  const std::string outside = dir_.path() + "outside";
  WriteFile(outside + "/mb0001.jlr", Bytes("a lastread file of someone else"));

  struct Case {
    const char* name;
    std::function<void()> tamper;
    std::function<void()> mend;
    std::string named;
    bool needs_root = false;  // gives a file away
  };
  // The board's user puts a file of its own with the same bytes in a backup's place.
  auto same_bytes = [](const std::string& backup) -> std::function<void()> {
    return [backup] {
      fs::rename(backup, backup + ".real");
      const ByteVec bytes = ReadFile(backup + ".real");
      AsBoardUser([&] { WriteFile(backup, bytes); });
    };
  };
  auto put_back = [](const std::string& backup) -> std::function<void()> {
    return [backup] { fs::rename(backup + ".real", backup); };
  };
  const Case cases[] = {
      {"a copy swapped for the same bytes", same_bytes(lastread_backup), put_back(lastread_backup),
       "its backup " + lastread_backup + " of " + lastread +
           " is no longer the file that was kept"},
      {"a second name swapped for the same bytes", same_bytes(groups_backup),
       put_back(groups_backup),
       "its backup " + groups_backup + " of " + data_ +
           "groups_g.dat is no longer the file that was kept"},
      {"a base directory swapped for a link", [&] { SwapForLink(base, outside); },
       [&] { Unswap(base); }, "the directory of " + base + "/"},
      {"the journal given to the board's user",
       [&] { ASSERT_EQ(chown(journal.c_str(), kBoardUser, kBoardUser), 0); },
       [&] { ASSERT_EQ(chown(journal.c_str(), 0, 0), 0); }, "it belongs to uid 65534", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && !AsRoot()) continue;
    c.tamper();
    ExpectRefused(dir_.path(), journal, "UNUSABLE UNDO JOURNAL " + journal + ": " + c.named);
    EXPECT_EQ(ReadFile(outside + "/mb0001.jlr"), Bytes("a lastread file of someone else"));
    EXPECT_EQ(ReadFile(victim_), Bytes("a file of someone else"));
    c.mend();
  }

  const Ended next = RunWith(kBinary, {});
  EXPECT_EQ(next.status, 0) << next.out << next.err;
  EXPECT_NE(next.out.find(kRecovered), std::string::npos) << next.out;
  EXPECT_EQ(StoredVersion(), kLatest);
  EXPECT_EQ(Differences(Masked(Snapshot()), reference), "");
  EXPECT_FALSE(Exists(journal));
  EXPECT_FALSE(HasBackups(data_));
}

// A SIGTERM while a run checks the journal that a killed run left (reading the base files or a
// kept copy), or while the first stage reads its base files for its list: the run ends as
// interrupted, with status 143, changing nothing; the journal is fine, and the next run restores
// from it and completes.
TEST_F(Journals, AStopWhileAJournalOrAListIsReadEndsTheRunAsInterrupted) {
  const Tree start = Snapshot();
  ASSERT_EQ(RunWith(kBinary, {}).status, 0);
  const Tree reference = Masked(Snapshot());
  struct Case {
    const char* name;
    bool killed_first;  // a run killed inside the first stage left its journal
    const char* pause_on;
  };
  const Case cases[] = {
      {"the journal's base files", true, "mbases.dat"},
      {"the journal's copies", true, "upgrade.undo.1"},
      {"the stage's list", false, "mbases.dat"},
  };
  const std::string marker = dir_.path() + "paused";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::Restore(start);
    if (c.killed_first) {
      KillInsideTheFirstStage(marker);
      ASSERT_TRUE(Exists(data_ + "upgrade.jnl"));
    }
    fs::remove(marker);
    // A stop during the stage is logged, as an earlier run's line would be.
    testing::MakeLog(data_ + "upgrade.log");
    const testing::TreeSnapshot before = SnapshotTree(dir_.path());
    const Child stopped =
        Start(kHooked, {}, {{"UPGRADE_PAUSE_ON", c.pause_on}, {"UPGRADE_PAUSE_FILE", marker}});
    ASSERT_TRUE(WaitForFile(marker));
    ASSERT_EQ(kill(stopped.pid, SIGTERM), 0);
    const Ended run = Wait(stopped);
    fs::remove(marker);
    EXPECT_EQ(run.status, 128 + SIGTERM) << run.out << run.err;
    EXPECT_TRUE(run.out.ends_with("The run was interrupted\n")) << run.out;
    for (const char* never :
         {"UNUSABLE", "You may need to delete", "Complete!", kRecovered.c_str()}) {
      EXPECT_EQ(run.out.find(never), std::string::npos) << run.out;
    }
    EXPECT_TRUE(SnapshotTree(dir_.path()) == before) << "the stopped run changed the tree";

    const Ended next = RunWith(kBinary, {});
    EXPECT_EQ(next.status, 0) << next.out << next.err;
    EXPECT_EQ(next.out.find(kRecovered) != std::string::npos, c.killed_first) << next.out;
    EXPECT_EQ(Differences(Masked(Snapshot()), reference), "");
  }
}

// A message base's directory that no longer exists, or that is a file, when a run killed inside
// the first stage is put back: the restore completes, the run goes on to convert everything, as a
// run that was never killed does on the same installation.
TEST_F(Journals, ARestoreCompletesWhenABaseDirectoryIsGone) {
  const Tree start = Snapshot();
  const std::string base = root_ + "msgs/mb0002";
  ASSERT_TRUE(fs::is_directory(base));
  struct Case {
    const char* name;
    bool file_in_place;
  };
  for (const Case& c : {Case{"gone", false}, Case{"a file in its place", true}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(base);
    fs::create_directory(base);
    testing::Restore(start);
    fs::remove_all(base);
    if (c.file_in_place) WriteFile(base, Bytes("not a directory"));
    const Tree broken = Snapshot();
    ASSERT_EQ(RunWith(kBinary, {}).status, 0);
    const Tree reference = Masked(Snapshot());
    testing::Restore(broken);

    KillInsideTheFirstStage(dir_.path() + "paused");
    // The killed stage's journal names the lastread file of the base that is gone.
    ASSERT_TRUE(Exists(data_ + "upgrade.jnl"));
    ASSERT_NE(Text(ReadFile(data_ + "upgrade.jnl")).find(base + "/mb0002.jlr"), std::string::npos);
    ASSERT_EQ(StoredVersion(), "1.10 A11");

    const Ended next = RunWith(kBinary, {});
    EXPECT_EQ(next.status, 0) << next.out << next.err;
    EXPECT_NE(next.out.find(kRecovered), std::string::npos) << next.out;
    EXPECT_EQ(next.out.find("UNABLE TO RESTORE"), std::string::npos) << next.out;
    EXPECT_TRUE(next.out.ends_with(kClosing)) << next.out;
    EXPECT_EQ(StoredVersion(), kLatest);
    EXPECT_EQ(Differences(Masked(Snapshot()), reference), "");
    EXPECT_FALSE(Exists(data_ + "upgrade.jnl"));
    EXPECT_FALSE(HasBackups(data_));
    fs::remove_all(base);
  }
}

// A password run killed after it kept users.dat and before its journal was on disk leaves a
// second name of the whole user file; the next run, whatever it does, removes it.
TEST_F(Journals, ABackupThatNoJournalListsIsRemovedByTheNextRun) {
  ASSERT_EQ(RunWith(kBinary, {}).status, 0);
  ASSERT_EQ(StoredVersion(), kLatest);
  const Tree converted = Snapshot();
  const std::string backup = data_ + "upgrade.undo.1";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, std::vector<std::string>{"PASSWORD"}}) {
    SCOPED_TRACE(args.empty() ? "a plain run" : "the password word");
    testing::Restore(converted);
    const std::string marker = dir_.path() + "paused";
    fs::remove(marker);
    const Child killed =
        Start(kHooked, {"PASSWORD"},
              {{"UPGRADE_PAUSE_ON", "upgrade.jnl.tmp"}, {"UPGRADE_PAUSE_FILE", marker}});
    ASSERT_TRUE(WaitForFile(marker));
    ASSERT_EQ(kill(killed.pid, SIGKILL), 0);
    Wait(killed);
    // The backup is there, a second name of users.dat, and no journal lists it.
    struct stat kept = {};
    struct stat users = {};
    ASSERT_EQ(stat(backup.c_str(), &kept), 0);
    ASSERT_EQ(stat((data_ + "users.dat").c_str(), &users), 0);
    ASSERT_EQ(kept.st_ino, users.st_ino);
    ASSERT_FALSE(Exists(data_ + "upgrade.jnl"));

    const Ended next = RunWith(kBinary, args);
    EXPECT_EQ(next.status, 0) << next.out << next.err;
    EXPECT_FALSE(Exists(backup));
    EXPECT_FALSE(HasBackups(data_));
    if (args.empty()) {
      EXPECT_NE(next.out.find("No actions to take"), std::string::npos) << next.out;
      EXPECT_EQ(Differences(Snapshot(), converted), "");
    }
  }
}

}  // namespace
}  // namespace upgrade
