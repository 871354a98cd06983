// The log of runs, data/upgrade.log, as the built program writes it on a generated installation:
// its lines after runs from several entry versions, a failed stage, data that is up to date, the
// PASSWORD word, --undo and --forget; a log that cannot be written or that someone planted; and a
// fault at every operation on the log, which leaves the run's result as it was.
#include <errno.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "driver/chain.h"
#include "driver/upgrade.h"
#include "support/console.h"
#include "support/file_system.h"
#include "support/file_system_wrapper.h"
#include "tests/testing/child.h"
#include "tests/testing/expected_output.h"
#include "tests/txn/installation.h"

namespace upgrade {
namespace {

using testing::ByteVec;
using testing::Differences;
using testing::FreshInstallation;
using testing::Masked;
using testing::ReadFile;
using testing::Restore;
using testing::RunProgramStreams;
using testing::RunStages;
using testing::Snapshot;
using testing::StoredVersion;
using testing::Tree;
using testing::WriteFile;

namespace fs = std::filesystem;

const std::string kBinary = UPGRADE_BINARY;
// The chain's versions, in order: stage i leads from kVersions[i] to kVersions[i + 1].
const char* const kVersions[] = {"1.10 A11", "1.12 A3",  "1.12 A19",
                                 "1.12 A37", "1.12 A39", "1.12 A40"};
constexpr size_t kStages = 5;
constexpr size_t kUserRecordSize = 1536;
// How a line gives the time a stage or run took.
const std::string kTook = "in [0-9]+\\.[0-9]{3} s";

std::string Text(const ByteVec& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// `text` matched as it stands by a regular expression.
std::string Literal(const std::string& text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, special, R"(\$&)");
}

// The running user as the log names it, looked up here.
std::string ExpectedUser() {
  const uid_t uid = geteuid();
  const std::string id = "uid=" + std::to_string(uid);
  const struct passwd* entry = getpwuid(uid);
  return entry != nullptr ? std::string(entry->pw_name) + "(" + id + ")" : id;
}

// The installation's data directory as farlon.dat names it.
std::string DataDir() {
  return fs::current_path().string() + "/data/";
}

// The lines of the log, each checked up to what ran: a time in UTC between `from` and `to`, the
// program with its version, the running user; what follows is returned.
std::vector<std::string> LoggedSince(time_t from, time_t to) {
  std::vector<std::string> rest;
  if (!fs::exists("data/upgrade.log")) return rest;
  const std::string text = Text(ReadFile("data/upgrade.log"));
  EXPECT_TRUE(text.empty() || text.back() == '\n') << text;
  static const std::regex line(
      R"(([0-9]{4})-([0-9]{2})-([0-9]{2})T([0-9]{2}):([0-9]{2}):([0-9]{2})Z upgrade 1\.12a43 ([^ ]+) (.*))");
  for (const std::string& l : testing::Lines(text)) {
    std::smatch m;
    if (!std::regex_match(l, m, line)) {
      ADD_FAILURE() << "not a line of the log: " << l;
      continue;
    }
    struct tm parts {};
    parts.tm_year = std::stoi(m[1]) - 1900;
    parts.tm_mon = std::stoi(m[2]) - 1;
    parts.tm_mday = std::stoi(m[3]);
    parts.tm_hour = std::stoi(m[4]);
    parts.tm_min = std::stoi(m[5]);
    parts.tm_sec = std::stoi(m[6]);
    const time_t at = timegm(&parts);
    EXPECT_GE(at, from) << l;
    EXPECT_LE(at, to) << l;
    EXPECT_EQ(m[7], ExpectedUser()) << l;
    rest.push_back(m[8]);
  }
  return rest;
}

void ExpectMatch(const std::string& text, const std::string& pattern) {
  EXPECT_TRUE(std::regex_match(text, std::regex(pattern))) << text << "\n  against " << pattern;
}

// The counts of the summary a run that converted ends with on standard error ("...: 4 lastread
// files, 12 records of users.dat"), or "".
std::string SummaryCounts(const std::string& err) {
  for (const std::string& l : testing::Lines(err)) {
    if (!l.starts_with("upgrade: converted ")) continue;
    const size_t colon = l.find(": ", std::string("upgrade: ").size());
    return colon == std::string::npos ? "" : l.substr(colon + 2);
  }
  return "";
}

// The reason a failed run gives on standard error: "upgrade: stopped at data version V: REASON;
// fix this and run upgrade again".
std::string StoppedReason(const std::string& err, const std::string& version) {
  const std::string start = "upgrade: stopped at data version " + version + ": ";
  const std::string end = "; fix this and run upgrade again";
  for (const std::string& l : testing::Lines(err)) {
    if (l.starts_with(start) && l.ends_with(end)) {
      return l.substr(start.size(), l.size() - start.size() - end.size());
    }
  }
  return "";
}

class Log : public FreshInstallation {
 protected:
  // The installation brought to the entry version of stage `stages` in this process (whose lines
  // are then removed from the log), for the built program to go on from there.
  void At(size_t stages) {
    Restore(start_);
    RunStages(stages);
    ASSERT_EQ(StoredVersion(), kVersions[stages]);
    fs::remove("data/upgrade.log");
  }

  // The built program with `args`, the time before and after it.
  testing::Ended Run(const std::vector<std::string>& args = {}) {
    from_ = time(nullptr);
    const testing::Ended r = RunProgramStreams(kBinary, args);
    to_ = time(nullptr);
    return r;
  }

  std::vector<std::string> Logged() const { return LoggedSince(from_, to_); }

  time_t from_ = 0;
  time_t to_ = 0;
};

// From each entry version: one line for every stage, in chain order, then the run's, whose counts
// are those of the summary; standard output and standard error say nothing of the log.
TEST_F(Log, ARunFromEachEntryVersionLogsEveryStageAndTheRun) {
  for (const size_t first : {size_t{0}, size_t{2}, size_t{4}}) {
    SCOPED_TRACE(kVersions[first]);
    At(first);
    const testing::Ended r = Run();
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(testing::WithoutSummary(r.err), "");
    EXPECT_EQ(r.out.find("upgrade.log"), std::string::npos);
    const std::vector<std::string> lines = Logged();
    ASSERT_EQ(lines.size(), kStages - first + 1);
    for (size_t stage = first; stage < kStages; ++stage) {
      ExpectMatch(lines[stage - first], "stage from " + Literal(kVersions[stage]) + " to " +
                                            Literal(kVersions[stage + 1]) + ": done " + kTook +
                                            "(; counts: .+)?");
    }
    const std::string counts = SummaryCounts(r.err);
    ASSERT_FALSE(counts.empty()) << r.err;
    ExpectMatch(lines.back(), "run from " + Literal(kVersions[first]) + " to 1\\.12 A40: done, " +
                                  "exit 0, " + kTook + "; counts: " + Literal(counts));
    // The stage that converts the user file counts its records.
    const size_t users = fs::file_size("data/users.dat") / kUserRecordSize;
    if (first <= 3) {
      const std::string& user_stage = lines[3 - first];
      EXPECT_NE(user_stage.find("; counts: " + std::to_string(users) + " records of users.dat"),
                std::string::npos)
          << user_stage;
    }
  }
}

// A stage that fails: its line gives the system's reason, as standard error does, and the run's
// line the version the data stayed at, the exit status and what the stages before it did.
TEST_F(Log, AFailedStageIsLoggedWithTheSystemsReason) {
  At(0);
  // The user conversion cannot create users.new: a directory that holds a file is in its place.
  fs::create_directories("data/users.new/inside");
  const testing::Ended r = Run();
  ASSERT_EQ(r.status, 3) << r.out << r.err;
  EXPECT_EQ(StoredVersion(), "1.12 A37");
  const std::string reason = StoppedReason(r.err, "1.12 A37");
  EXPECT_EQ(reason, DataDir() + "users.new: Is a directory") << r.err;
  const std::vector<std::string> lines = Logged();
  ASSERT_EQ(lines.size(), 5u);
  ExpectMatch(lines[3], "stage from 1\\.12 A37 to 1\\.12 A39: failed " + kTook +
                            "; reason: " + Literal(reason));
  ExpectMatch(lines[4], "run from 1\\.10 A11 to 1\\.12 A37: failed, exit 3, " + kTook +
                            "; counts: " + Literal(SummaryCounts(r.err)) +
                            "; reason: " + Literal(reason));

  // The check shows that run.
  const testing::Ended check = Run({"--check"});
  const std::string out = testing::Unwrapped(check.out);
  EXPECT_NE(out.find("\nThe last run that " + DataDir() + "upgrade.log records, at "),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("\n  " + lines[4] + "\n"), std::string::npos) << out;
}

// Data that is up to date: one line for each run, appended after what the log held.
TEST_F(Log, EachRunOnUpToDateDataAppendsItsLine) {
  At(kStages);
  ASSERT_EQ(Run().status, 0);
  const ByteVec first = ReadFile("data/upgrade.log");
  const testing::Ended r = Run();
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  const ByteVec both = ReadFile("data/upgrade.log");
  ASSERT_GT(both.size(), first.size());
  EXPECT_TRUE(std::equal(first.begin(), first.end(), both.begin()));
  const std::vector<std::string> lines = LoggedSince(from_ - 60, to_);
  ASSERT_EQ(lines.size(), 2u);
  for (const std::string& line : lines) {
    ExpectMatch(line, "run from 1\\.12 A40 to 1\\.12 A40: up to date, exit 0, " + kTook);
  }
}

// The PASSWORD word: the line of its one stage, then the run's, both counting the user file.
TEST_F(Log, ThePasswordWordLogsItsStageAndItsRun) {
  At(kStages);
  const testing::Ended r = Run({"PASSWORD"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string counts = SummaryCounts(r.err);
  const size_t users = fs::file_size("data/users.dat") / kUserRecordSize;
  EXPECT_EQ(counts, std::to_string(users) + " records of users.dat, 0 passwords hashed");
  const std::vector<std::string> lines = Logged();
  ASSERT_EQ(lines.size(), 2u);
  ExpectMatch(lines[0], "stage from 1\\.12 A40 to 1\\.12 A40: done " + kTook +
                            "; counts: " + Literal(counts));
  ExpectMatch(lines[1], "password from 1\\.12 A40 to 1\\.12 A40: done, exit 0, " + kTook +
                            "; counts: " + Literal(counts));
}

// The regular files under the current directory by relative path, the log and the kept data
// aside.
std::set<std::string> InstallationFiles() {
  std::set<std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(".")) {
    const std::string rel = e.path().lexically_relative(".").string();
    if (!e.is_regular_file() || rel == "data/upgrade.log" || rel.starts_with("data/upgrade.kept/"))
      continue;
    files.insert(rel);
  }
  return files;
}

// --undo and --forget: one line each, refused or done, with what each put back, removed or let
// go, counted here from the files themselves.
TEST_F(Log, TheUndoAndTheForgetLogTheirLines) {
  At(0);
  const time_t began = time(nullptr);
  const std::set<std::string> before = InstallationFiles();
  ASSERT_EQ(Run().status, 0);
  size_t created = 0;
  for (const std::string& rel : InstallationFiles()) created += before.count(rel) == 0 ? 1 : 0;
  size_t kept = 0;
  for (const auto& e : fs::directory_iterator("data/upgrade.kept")) {
    kept += e.path().filename() != "list" ? 1 : 0;
  }
  ASSERT_GT(created, 0u);
  ASSERT_GT(kept, 0u);
  const size_t run_lines = LoggedSince(began, to_).size();

  // The board wrote to its user file since.
  ByteVec users = ReadFile("data/users.dat");
  users.back() ^= 1;
  WriteFile("data/users.dat", users);
  ASSERT_EQ(Run({"--undo"}).status, 1);
  std::vector<std::string> lines = LoggedSince(began, to_);
  ASSERT_EQ(lines.size(), run_lines + 1);
  ExpectMatch(lines.back(), "undo from 1\\.12 A40 to 1\\.12 A40: refused, exit 1, " + kTook +
                                "; reason: 1 file has changed since the runs");

  const testing::Ended forced = Run({"--undo", "--force"});
  ASSERT_EQ(forced.status, 0) << forced.out << forced.err;
  lines = LoggedSince(began, to_);
  ASSERT_EQ(lines.size(), run_lines + 2);
  ExpectMatch(lines.back(), "undo from 1\\.12 A40 to 1\\.10 A11: done, exit 0, " + kTook +
                                "; counts: " + std::to_string(kept) + " files put back, " +
                                std::to_string(created) + " files removed");
  EXPECT_EQ(InstallationFiles(), before);

  ASSERT_EQ(Run().status, 0);
  const size_t converted_lines = LoggedSince(began, to_).size();
  ASSERT_EQ(Run({"--forget"}).status, 0);
  lines = LoggedSince(began, to_);
  ASSERT_EQ(lines.size(), converted_lines + 1);
  ExpectMatch(lines.back(), "forget from 1\\.12 A40 to 1\\.12 A40: done, exit 0, " + kTook +
                                "; counts: " + std::to_string(kept) + " kept files removed");
}

// What someone else put at the log's name, or a log that cannot be opened for writing: never
// written through, named once on standard error, and the run is the run it would have been,
// output, status and files alike. The check says why it does not show the log.
TEST_F(Log, ALogThatCannotBeWrittenLeavesTheRunAsItWouldBe) {
  At(2);
  const Tree at_entry = Snapshot();
  const testing::Ended reference = Run();
  ASSERT_EQ(reference.status, 0) << reference.err;
  const Tree converted = Masked(Snapshot());
  const std::string log = DataDir() + "upgrade.log";
  const std::string victim = dir_.path() + "victim";  // outside the installation
  struct Case {
    const char* name;
    void (*plant)(const std::string& at, const std::string& outside);
    const char* why;
    const char* check;  // what the check says instead of the last run
    bool root_only = false;
  };
  const Case cases[] = {
      {"a symbolic link to a file outside",
       [](const std::string& at, const std::string& outside) {
         ASSERT_EQ(symlink(outside.c_str(), at.c_str()), 0);
       },
       "it is a symbolic link", " is a symbolic link: it is not read."},
      {"a symbolic link to nothing",
       [](const std::string& at, const std::string& outside) {
         ASSERT_EQ(symlink((outside + ".new").c_str(), at.c_str()), 0);
       },
       "it is a symbolic link", " is a symbolic link: it is not read."},
      {"a second name of a file outside",
       [](const std::string& at, const std::string& outside) {
         ASSERT_EQ(link(outside.c_str(), at.c_str()), 0);
       },
       "it has other names (hard links)", " is not read: it has other names (hard links)."},
      {"a FIFO",
       [](const std::string& at, const std::string&) { ASSERT_EQ(mkfifo(at.c_str(), 0666), 0); },
       "it is not a regular file", " is not read: it is not a regular file."},
      {"a directory",
       [](const std::string& at, const std::string&) { fs::create_directories(at + "/x"); },
       "Is a directory", " is not read: it is not a regular file."},
      {"another user's file",
       [](const std::string& at, const std::string&) {
         WriteFile(at, {'x', '\n'});
         ASSERT_EQ(chown(at.c_str(), 65534, 65534), 0);
       },
       "it belongs to uid 65534, not to the running user (uid 0) or root",
       " is not read: it belongs to uid 65534, not to the running user (uid 0) or root.", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.root_only && geteuid() != 0) continue;
    Restore(at_entry);
    fs::remove_all(log);
    fs::remove(victim + ".new");
    WriteFile(victim, {'v', '\n'});
    c.plant(log, victim);
    struct stat planted {};
    ASSERT_EQ(lstat(log.c_str(), &planted), 0);

    const testing::Ended r = Run();
    EXPECT_EQ(r.status, reference.status);
    EXPECT_EQ(r.out, reference.out);
    EXPECT_EQ(testing::WithoutSummary(r.err),
              "upgrade: the log " + log + " was not written: " + c.why + "\n");
    EXPECT_EQ(Differences(Masked(Snapshot()), converted), "");
    EXPECT_EQ(Text(ReadFile(victim)), "v\n");
    EXPECT_FALSE(fs::exists(victim + ".new"));
    struct stat now {};
    ASSERT_EQ(lstat(log.c_str(), &now), 0);
    EXPECT_EQ(now.st_ino, planted.st_ino);
    EXPECT_EQ(now.st_mode, planted.st_mode);
    EXPECT_EQ(now.st_size, planted.st_size);

    const testing::Ended check = Run({"--check"});
    EXPECT_EQ(check.status, 0) << check.out;
    EXPECT_NE(testing::Unwrapped(check.out).find("\nThe log " + log + c.check + "\n"),
              std::string::npos)
        << check.out;
  }
  fs::remove_all(log);
}

// A log whose lines someone forged: the check shows the last one that reads as a run, its
// control characters escaped, and the report goes on.
TEST_F(Log, TheCheckShowsAForgedLogEscaped) {
  At(kStages);
  // Bytes that are no line, then a forged run.
  const std::string forged =
      "\x01\xff\n"
      "2026-12-21T11:00:00Z upgrade 1.12a43 root(uid=0) run from 1.10 A11 to \x1b[2J: done\n";
  WriteFile("data/upgrade.log", ByteVec(forged.begin(), forged.end()));
  const testing::Ended check = Run({"--check"});
  EXPECT_EQ(check.status, 0) << check.out;
  EXPECT_EQ(check.out.find('\x1b'), std::string::npos);
  const std::string out = testing::Unwrapped(check.out);
  EXPECT_NE(out.find("\n  run from 1.10 A11 to \\x1b[2J: done\n\nNo actions to take"),
            std::string::npos)
      << out;
}

// Fails the n-th operation on the log (its opens, looks, writes, flushes and closes), with every
// later one too when sticky.
class LogFaults final : public FileSystemWrapper {
 public:
  LogFaults(uint64_t n, bool sticky) : FileSystemWrapper(SystemFs()), n_(n), sticky_(sticky) {}

  int Open(const std::string& path, OpenIntent intent, int* fd) override {
    const bool log = path.ends_with("/upgrade.log");
    if (log && Fault()) return EIO;
    const int e = FileSystemWrapper::Open(path, intent, fd);
    if (log && e == 0) fds_.insert(*fd);
    return e;
  }
  int StatFd(int fd, FileInfo* info) override {
    if (OnLog(fd) && Fault()) return EIO;
    return FileSystemWrapper::StatFd(fd, info);
  }
  int Size(int fd, int64_t* size) override {
    if (OnLog(fd) && Fault()) return EIO;
    return FileSystemWrapper::Size(fd, size);
  }
  int SetMode(int fd, unsigned mode) override {
    if (OnLog(fd) && Fault()) return EIO;
    return FileSystemWrapper::SetMode(fd, mode);
  }
  int Write(int fd, const void* buf, size_t n, size_t* put) override {
    *put = 0;
    if (OnLog(fd) && Fault()) return EIO;
    return FileSystemWrapper::Write(fd, buf, n, put);
  }
  int WriteAt(int fd, int64_t offset, const void* buf, size_t n, size_t* put) override {
    *put = 0;
    if (OnLog(fd) && Fault()) return EIO;
    return FileSystemWrapper::WriteAt(fd, offset, buf, n, put);
  }
  int Sync(int fd) override {
    if (OnLog(fd) && Fault()) return EIO;
    return 0;  // no wait for the disk in a loop of many runs
  }
  int Close(int fd) override {
    const bool log = fds_.erase(fd) != 0;
    const int e = FileSystemWrapper::Close(fd);
    return log && Fault() ? EIO : e;
  }
  int SyncDir(const std::string& dir) override { return Exists(dir.empty() ? "." : dir); }
  int SyncFileSystem(const std::string& dir) override { return Exists(dir.empty() ? "." : dir); }

  bool fired() const { return fired_; }

 private:
  bool OnLog(int fd) const { return fds_.count(fd) != 0; }
  bool Fault() {
    ++seen_;
    if (seen_ == n_ || (sticky_ && seen_ > n_)) {
      fired_ = true;
      return true;
    }
    return false;
  }

  uint64_t n_;
  bool sticky_;
  uint64_t seen_ = 0;
  bool fired_ = false;
  std::set<int> fds_;
};

// A fault at each operation on the log, alone and for good, with the log there before the run or
// made by it: the run's output, status and files are those of a run without the fault; standard
// error names the log once; the log holds whole lines, the earlier ones untouched.
TEST_F(Log, AFaultOnTheLogLeavesTheRunsResultAsItWas) {
  At(1);
  const Tree at_entry = Snapshot();
  const std::string earlier =
      "2026-12-20T10:00:00Z upgrade 1.12a43 root(uid=0) run from 1.12 A3 to 1.12 A3: failed, "
      "exit 3, in 0.100 s\n";
  const Chain& chain = ProductionChain();
  const Chain stage{chain.stages.subspan(1, 1), nullptr};
  auto run = [&](FileSystem& fs, std::string* out, std::string* err) {
    Console console(out, err);
    const char* argv[] = {"upgrade"};
    return RunUpgrade(fs, stage, console, 1, argv);
  };
  for (const bool present : {false, true}) {
    Restore(at_entry);
    if (present) WriteFile("data/upgrade.log", ByteVec(earlier.begin(), earlier.end()));
    std::string clean_out;
    std::string clean_err;
    LogFaults none(0, false);
    const int clean = run(none, &clean_out, &clean_err);
    ASSERT_EQ(clean, 0) << clean_out;
    const Tree reference = Masked(Snapshot());
    const size_t clean_lines = testing::Lines(Text(ReadFile("data/upgrade.log"))).size();
    ASSERT_EQ(clean_lines, present ? 3u : 2u);
    for (const bool sticky : {false, true}) {
      uint64_t n = 1;
      for (;; ++n) {
        SCOPED_TRACE(std::string(present ? "a log there" : "no log") +
                     (sticky ? ", for good" : ", alone") + ", operation " + std::to_string(n));
        ASSERT_LT(n, 100u) << "a fault loop without end";
        Restore(at_entry);
        if (present) WriteFile("data/upgrade.log", ByteVec(earlier.begin(), earlier.end()));
        LogFaults faults(n, sticky);
        std::string out;
        std::string err;
        const int status = run(faults, &out, &err);
        if (!faults.fired()) break;
        EXPECT_EQ(status, clean);
        EXPECT_EQ(out, clean_out);
        // Once, whichever operation failed ("it cannot be looked at: ..." for the look).
        const std::string named = testing::WithoutSummary(err);
        EXPECT_TRUE(
            named.starts_with("upgrade: the log " + DataDir() + "upgrade.log was not written: ") &&
            named.ends_with("Input/output error\n") && testing::Lines(named).size() == 1)
            << named;
        EXPECT_EQ(Differences(Masked(Snapshot()), reference), "");
        EXPECT_EQ(StoredVersion(), "1.12 A19");
        const std::string text =
            fs::exists("data/upgrade.log") ? Text(ReadFile("data/upgrade.log")) : std::string();
        EXPECT_TRUE(text.empty() || text.back() == '\n') << text;
        EXPECT_TRUE(text.starts_with(present ? earlier : "")) << text;
        EXPECT_LE(testing::Lines(text).size(), clean_lines);
      }
      // open, look, the end and a write for each of two lines, flush, close
      EXPECT_GE(n, 9u) << "every operation on the log was tried";
    }
  }
}

}  // namespace
}  // namespace upgrade
