// The log of runs behind the file layer: the line it writes, how it opens and appends, what a
// failure of its file does, and the check's reading of a log that may hold anything.
#include "driver/run_log.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/console.h"
#include "support/file_system.h"
#include "tests/testing/fault_file_system.h"
#include "tests/testing/temp_dir.h"

namespace upgrade {
namespace {

using testing::ByteVec;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

namespace fs = std::filesystem;

// Takes the bytes one for one, so a NUL or a byte above 0x7f in a log stays in the string and
// counts in comparisons.
std::string Text(const ByteVec& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

ByteVec Bytes(const std::string& text) {
  return ByteVec(text.begin(), text.end());
}

// 2026-12-21T11:43:18Z, worked out by hand from the epoch.
constexpr int64_t kSomeTime = 1797853398;

LogEntry Entry(LogKind kind, std::string from, std::string to, LogOutcome outcome) {
  LogEntry entry;
  entry.kind = kind;
  entry.from = std::move(from);
  entry.to = std::move(to);
  entry.outcome = outcome;
  return entry;
}

TEST(RunLogLine, HoldsEveryFieldInItsPlace) {
  struct Case {
    const char* name;
    LogEntry entry;
    const char* line;
  };
  // A stage leaves status unset, and its line then has no "exit" part. The time is rounded to
  // three decimals, so 0.4126 comes out as "0.413 s", and the counts keep the order they are given
  // in.
  LogEntry stage = Entry(LogKind::kStage, "1.10 A11", "1.12 A3", LogOutcome::kDone);
  stage.seconds = 0.4126;
  stage.counts = {{"lastread files", 12}, {"file lists indexed", 3}};
  LogEntry failed = Entry(LogKind::kRun, "1.12 A37", "1.12 A37", LogOutcome::kFailed);
  failed.seconds = 2;
  failed.status = 3;
  failed.reason = "/bbs/data/users.dat: Permission denied";
  // Status 0 is set here and must be printed as "exit 0": a zero status is not the same as none.
  LogEntry undo = Entry(LogKind::kUndo, "1.12 A40", "1.10 A11", LogOutcome::kDone);
  undo.status = 0;
  undo.counts = {{"files put back", 30}};
  // Control characters come in through the versions, the reason and a count's name, and each must
  // leave as a visible \x and two hex digits. The newline in "x\ny" becomes the four characters
  // \x0a, so one entry can never spread over two lines. Counts are printed before the reason,
  // whichever was set first.
  LogEntry forged = Entry(LogKind::kRun, "1.12\x1b[2J", "x\ny", LogOutcome::kRefused);
  forged.status = 1;
  forged.reason = "bad\rname\x7f";
  forged.counts = {{"tabs\there", 1}};
  const Case cases[] = {
      {"a stage with counts", stage,
       "2026-12-21T11:43:18Z upgrade 1.12a43 root(uid=0) stage from 1.10 A11 to 1.12 A3: done in "
       "0.413 s; counts: 12 lastread files, 3 file lists indexed"},
      {"a failed run", failed,
       "2026-12-21T11:43:18Z upgrade 1.12a43 root(uid=0) run from 1.12 A37 to 1.12 A37: failed, "
       "exit 3, in 2.000 s; reason: /bbs/data/users.dat: Permission denied"},
      {"an undo", undo,
       "2026-12-21T11:43:18Z upgrade 1.12a43 root(uid=0) undo from 1.12 A40 to 1.10 A11: done, "
       "exit 0, in 0.000 s; counts: 30 files put back"},
      {"control characters from the data", forged,
       "2026-12-21T11:43:18Z upgrade 1.12a43 root(uid=0) run from 1.12\\x1b[2J to x\\x0ay: "
       "refused, exit 1, in 0.000 s; counts: 1 tabs\\x09here; reason: bad\\x0dname\\x7f"},
  };
  // Time and user are passed in, so the expected text depends neither on the clock nor on who runs
  // the test.
  for (const Case& c : cases) {
    EXPECT_EQ(LogLine(c.entry, kSomeTime, "root(uid=0)"), c.line) << c.name;
  }
}

// The words are spelled out as they stand in the log. The check's cases further down write "run"
// and "stage" as plain text too, so a word changed here has to be changed there.
TEST(RunLogLine, NamesEveryKindAndOutcome) {
  const std::pair<LogKind, const char*> kinds[] = {{LogKind::kStage, "stage"},
                                                   {LogKind::kRun, "run"},
                                                   {LogKind::kPassword, "password"},
                                                   {LogKind::kUndo, "undo"},
                                                   {LogKind::kForget, "forget"}};
  for (const auto& [kind, word] : kinds) EXPECT_EQ(LogKindWord(kind), word);
  const std::pair<LogOutcome, const char*> outcomes[] = {
      {LogOutcome::kDone, "done"},
      {LogOutcome::kUpToDate, "up to date"},
      {LogOutcome::kFailed, "failed"},
      {LogOutcome::kRefused, "refused"},
      {LogOutcome::kInterrupted, "interrupted"},
      {LogOutcome::kNotRestored, "not restored"}};
  for (const auto& [outcome, word] : outcomes) EXPECT_EQ(LogOutcomeWord(outcome), word);
}

TEST(RunLogLine, TheUserIsOneWord) {
  // Spaces separate the fields of a log line, so a space in the user would shift everything after
  // it. Two forms are accepted, "uid=1000" alone or with a name before it, as in "name(uid=1000)";
  // the number is the effective uid.
  const std::string user = RunningUserForLog();
  EXPECT_EQ(user.find(' '), std::string::npos) << user;
  const std::string id = "uid=" + std::to_string(geteuid());
  EXPECT_TRUE(user == id || user.ends_with("(" + id + ")")) << user;
}

// A run's lines, appended to a log made fresh by the first run and kept by the next.
TEST(RunLog, AppendsToTheLogItMakesAndToOneThatIsThere) {
  TempDir dir;
  const LogEntry line = Entry(LogKind::kRun, "1.12 A40", "1.12 A40", LogOutcome::kUpToDate);
  std::string errors;
  Console console(nullptr, &errors);
  {
    // The inner block ends the log's life before the file is read, so the counts below are of a
    // finished log.
    RunLog log(SystemFs(), console);
    log.Append(line);  // no place yet: nothing is written
    EXPECT_FALSE(fs::exists("upgrade.log"));
    log.PlaceAt("upgrade.log");
    log.Append(line);
    log.Append(line);
  }
  // Kept whole, not just counted, to compare with the file after the second run.
  const std::string first = Text(ReadFile("upgrade.log"));
  ASSERT_EQ(std::count(first.begin(), first.end(), '\n'), 2) << first;
  struct stat st {};
  ASSERT_EQ(stat("upgrade.log", &st), 0);
  EXPECT_EQ(st.st_uid, geteuid());
  // The mask takes in the write bits of group and others only; the read bits are not checked.
  EXPECT_EQ(st.st_mode & 0022, 0u) << "no one else may write the log";
  {
    RunLog log(SystemFs(), console);
    log.PlaceAt("upgrade.log");
    log.Append(line);
  }
  EXPECT_EQ(errors, "");
  const std::string second = Text(ReadFile("upgrade.log"));
  // The old text must still be the start of the new one, which rules out a log truncated or
  // written afresh. The line count then goes from 2 to 3.
  EXPECT_TRUE(second.starts_with(first));
  EXPECT_EQ(std::count(second.begin(), second.end(), '\n'), 3) << second;
}

// A log that cannot be opened, written or flushed is named once on standard error; nothing more
// is written in that run.
TEST(RunLog, AFailureOfItsFileIsNamedOnce) {
  struct Case {
    const char* name;
    FsOp op;
    int error;
    const char* why;
    size_t lines;  // that reach the file
  };
  // Each case fails the first call of one operation. A failure before or at the write leaves no
  // line, even though three are appended. The flush case expects all three: had the flush followed
  // each line, its failure would have stopped the log after the first.
  const Case cases[] = {
      {"open", FsOp::kOpen, EACCES, "Permission denied", 0},
      {"look", FsOp::kStatFd, EIO, "it cannot be looked at: Input/output error", 0},
      {"the end", FsOp::kSize, EIO, "Input/output error", 0},
      {"write", FsOp::kWriteAt, ENOSPC, "No space left on device", 0},
      {"flush", FsOp::kSync, EIO, "Input/output error", 3},
  };
  const LogEntry line = Entry(LogKind::kStage, "1.12 A3", "1.12 A19", LogOutcome::kDone);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // An empty log is there beforehand, so the file can be read back at the end even when the
    // log's own open fails.
    WriteFile("upgrade.log", {});
    FaultFileSystem faults;
    faults.FailNth(1, c.error, false, Mask(c.op));
    std::string errors;
    {
      Console console(nullptr, &errors);
      RunLog log(faults, console);
      log.PlaceAt("upgrade.log");
      // Three appends after one failure show that it is named once: a message for each would make
      // the text compared below longer.
      for (int i = 0; i < 3; ++i) log.Append(line);
      // Closed while the console still lives and before the file is read. The destructor runs
      // after it and must not name the failure again.
      log.Close();
    }
    // Without this, a fault that was never reached would go unnoticed, and the case would not test
    // what its name says.
    EXPECT_TRUE(faults.fired());
    EXPECT_EQ(errors, std::string("upgrade: the log upgrade.log was not written: ") + c.why + "\n");
    const std::string text = Text(ReadFile("upgrade.log"));
    EXPECT_EQ(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')), c.lines);
  }
}

// What stands at the log's name and is no log of this user's is never written through; the check
// does not read it either.
TEST(RunLog, NothingButARegularFileOfItsOwnIsWrittenOrRead) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because none of the lambdas captures. They return void,
    // as the ASSERT macros need, and a failed ASSERT leaves only the lambda, not the test.
    void (*plant)(const std::string& outside);
    const char* why;
    // Giving a file away with chown takes root, and the expected text names uid 0 as the running
    // user, so this case is passed over for anyone else.
    bool root_only;
    const char* report;  // the check's line
  };
  const Case cases[] = {
      {"a symbolic link",
       [](const std::string& outside) { ASSERT_EQ(symlink(outside.c_str(), "upgrade.log"), 0); },
       "it is a symbolic link", false, "The log upgrade.log is a symbolic link: it is not read."},
      {"a hard link",
       [](const std::string& outside) { ASSERT_EQ(link(outside.c_str(), "upgrade.log"), 0); },
       "it has other names (hard links)", false,
       "The log upgrade.log is not read: it has other names (hard links)."},
      {"a FIFO", [](const std::string&) { ASSERT_EQ(mkfifo("upgrade.log", 0666), 0); },
       "it is not a regular file", false,
       "The log upgrade.log is not read: it is not a regular file."},
      {"another user's file",
       [](const std::string&) {
         WriteFile("upgrade.log", Bytes("theirs\n"));
         ASSERT_EQ(chown("upgrade.log", 65534, 65534), 0);
       },
       "it belongs to uid 65534, not to the running user (uid 0) or root", true,
       "The log upgrade.log is not read: it belongs to uid 65534, not to the running user (uid 0) "
       "or root."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.root_only && geteuid() != 0) continue;
    TempDir dir;
    const std::string outside = dir / "outside";
    WriteFile(outside, Bytes("outside\n"));
    c.plant(outside);
    struct stat before {};
    // lstat, not stat: for the symbolic link it is the link's own inode and size that must stay as
    // they were, not those of its target. It also stops the test if nothing was planted.
    ASSERT_EQ(lstat("upgrade.log", &before), 0);
    std::string errors;
    {
      Console console(nullptr, &errors);
      RunLog log(SystemFs(), console);
      log.PlaceAt("upgrade.log");
      // Opening a FIFO for writing normally waits for a reader, and there is none here, so that
      // case also shows that the append does not hang.
      log.Append(Entry(LogKind::kRun, "1.12 A40", "1.12 A40", LogOutcome::kUpToDate));
    }
    EXPECT_EQ(errors, "upgrade: the log upgrade.log was not written: " + std::string(c.why) + "\n");
    // Catches a write through either link, since both lead to this file; the FIFO and the other
    // user's file are covered by the checks below.
    EXPECT_EQ(Text(ReadFile(outside)), "outside\n");
    struct stat after {};
    ASSERT_EQ(lstat("upgrade.log", &after), 0);
    // The same inode means that what stood there was not removed and replaced by a fresh log; the
    // same size means that nothing was added to it.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_size, before.st_size);
    EXPECT_EQ(LastRunReport(SystemFs(), "upgrade.log"), std::vector<std::string>{c.report});
  }
}

// A line as a run writes it, at `time`, with `rest` after the user.
std::string Line(const std::string& time, const std::string& rest) {
  return time + " upgrade 1.12a43 root(uid=0) " + rest + "\n";
}

// The check's lines from whatever the log holds: the last run it records and a run after it that
// recorded no end; lines that are not the program's, and the part before the log's last 64 KiB,
// are passed over.
TEST(LastRunReport, FindsTheLastRunInWhateverTheLogHolds) {
  // t1 is the earlier time, yet the case of two runs puts the t2 line first and expects the t1
  // run: the last run is the last by its place in the log, not by its time.
  const std::string t1 = "2026-12-20T10:00:00Z";
  const std::string t2 = "2026-12-21T11:00:00Z";
  const std::string run = "run from 1.10 A11 to 1.12 A40: done, exit 0, in 2.000 s";
  const std::string stage = "stage from 1.12 A37 to 1.12 A39: done in 1.000 s";
  const std::string last = "The last run that upgrade.log records, at " + t1 + " by root(uid=0):";
  // Begins in lower case because the cases put "A " before it when stages stand alone, and "Then a
  // " when a finished run comes first.
  const std::string unended =
      "run that recorded no end of its own (killed, or cut off), whose last stage ended at " + t2 +
      " by root(uid=0):";
  const std::string none = "The log upgrade.log records no run that can be read.";
  // At 71680 bytes it is longer than the 65536 the check reads. Put before a run, it makes the
  // reading start in the middle of a line; put after one, it pushes the run out of reach.
  const std::string garbage(70 * 1024, 'x');
  struct Case {
    const char* name;
    std::string log;
    std::vector<std::string> report;
  };
  // Cutting a line at 60 characters leaves 49 for the time, program and user, then "run from 1.",
  // with no newline; cutting at 30 ends it inside the program's version. Neither may count as a
  // run, nor hide a whole one before it.
  const Case cases[] = {
      {"empty", "", {none}},
      {"no line end", Line(t1, run).substr(0, 60), {none}},
      {"bytes that are no line", "\x01\x02\xff\n\n \n", {none}},
      {"a run", Line(t1, run), {last, "  " + run}},
      {"the last of two runs",
       Line(t2, "run from 1.12 A40 to 1.12 A40: up to date") + Line(t1, run),
       {last, "  " + run}},
      {"a stage after the run",
       Line(t1, run) + Line(t2, stage),
       {last, "  " + run, "Then a " + unended, "  " + stage}},
      {"stages alone", Line(t2, stage), {"A " + unended, "  " + stage}},
      {"a run among garbage",
       "zz\n" + Line(t1, run) + "junk\x1b[2J\n" + Line(t1, run).substr(0, 30),
       {last, "  " + run}},
      {"a run behind a long garbage line", garbage + "\n" + Line(t1, run), {last, "  " + run}},
      {"a run before the last 64 KiB", Line(t1, run) + garbage + "\n", {none}},
      {"a line too long to be the program's", Line(t1, run + std::string(5000, ' ')), {none}},
      {"an unknown kind", Line(t1, "reboot from 1 to 2: done"), {none}},
      {"a time that is none", Line("2026-12-21 11:00:00Z", run), {none}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteFile("upgrade.log", Bytes(c.log));
    EXPECT_EQ(LastRunReport(SystemFs(), "upgrade.log"), c.report);
  }
  // A missing log gives no line at all, unlike an empty one, which is reported as holding no run.
  TempDir dir;
  EXPECT_TRUE(LastRunReport(SystemFs(), "upgrade.log").empty()) << "no log, no line";
}

// A log that fails to read gives one line; the check goes on.
TEST(LastRunReport, AFailedReadIsOneLine) {
  for (const FsOp op : {FsOp::kOpen, FsOp::kStatFd, FsOp::kSize, FsOp::kReadAt}) {
    TempDir dir;
    // The log holds a run that could be read, so the single line expected must come from the
    // failure and not from a lack of runs.
    WriteFile("upgrade.log", Bytes(Line("2026-12-20T10:00:00Z", "run from a to b: done")));
    FaultFileSystem faults;
    faults.FailNth(1, EIO, false, Mask(op));
    const std::vector<std::string> report = LastRunReport(faults, "upgrade.log");
    EXPECT_TRUE(faults.fired());
    ASSERT_EQ(report.size(), 1u);
    // Only the start and the system's error text are compared, which leaves the wording between
    // them free to differ by operation.
    EXPECT_TRUE(report[0].starts_with("The log upgrade.log ")) << report[0];
    EXPECT_NE(report[0].find("Input/output error"), std::string::npos) << report[0];
  }
}

}  // namespace
}  // namespace upgrade
