// The log of runs, upgrade.log in the data directory: one line appended for every stage a run
// ends, one for every run, and one for every undo and every removal of the kept data. It is
// there for the sysop (what ran, when, by whom, what it did, how it ended and why); the program
// never reads it to decide anything, and the check only shows its last run.
//
// A line, plain text, fields separated by single spaces up to the colon:
//
//   2026-12-21T11:20:03Z upgrade 1.12a43 root(uid=0) stage from 1.10 A11 to 1.12 A3: done in
//   0.412 s; counts: 12 lastread files, 3 file lists indexed
//
// (one line in the file): the time in UTC (ISO 8601), the program and its version, the running
// user, what ran (LogKind), the data version before and after (for a stage, the version it
// leads to), then the outcome, the exit status of a whole run, the time it took, what it did in
// counts and the reason of a failure or refusal. Values from the data (versions, paths) have their
// control characters escaped, as on the terminal, so that a line is always one line.
//
// The data directory may be writable by others while root runs the program: the log is opened
// without following a link and without waiting on a FIFO, created fresh and exclusively when it
// does not exist, and written only while its descriptor shows a regular file with one name,
// owned by the running user or root. A log that cannot be written is named once on standard error
// and the run goes on as it would without it: its status, its output and its files do not change.
//
// Usage:
//   RunLog log(fs, console);
//   log.Place(inst);                    // once the data directory is known to be this one's
//   LogEntry undo;
//   undo.kind = LogKind::kUndo;
//   undo.from = "1.12 A40";
//   undo.to = "1.10 A11";
//   undo.counts = {{"files put back", 12}};
//   undo.seconds = SecondsSince(started);
//   undo.status = 0;
//   log.Append(undo);
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/console.h"
#include "support/file_system.h"

namespace upgrade {

class Installation;

constexpr const char* kLogFile = "upgrade.log";

// What a line records; its word in the line.
enum class LogKind {
  kStage,     // "stage": one stage of the chain, or the one stage of the password run
  kRun,       // "run": a run without arguments, from its start to its end
  kPassword,  // "password": a run of the word PASSWORD
  kUndo,      // "undo": a run of --undo
  kForget,    // "forget": a run of --forget
};

enum class LogOutcome {
  kDone,         // "done"
  kUpToDate,     // "up to date": nothing to convert
  kFailed,       // "failed": put back as it was
  kRefused,      // "refused": nothing was begun
  kInterrupted,  // "interrupted": stopped by a signal, put back
  kNotRestored,  // "not restored": failed, and left for the next run to put back
};

std::string_view LogKindWord(LogKind kind);
std::string_view LogOutcomeWord(LogOutcome outcome);

struct LogEntry {
  LogKind kind = LogKind::kRun;
  std::string from;  // the data version before
  std::string to;    // the data version after; for a stage, the version it leads to
  LogOutcome outcome = LogOutcome::kDone;
  // The system's reason for a failure or a refusal ("/bbs/data/users.dat: Permission denied"),
  // or a note on an outcome; empty for none.
  std::string reason;
  double seconds = 0;  // how long it took
  // What it did, in counts, in the order they were made ("lastread files", 12).
  std::vector<std::pair<std::string, uint64_t>> counts;
  // The exit status, for the line of a whole run; none for a stage.
  std::optional<int> status;
};

// The seconds since `started`, for LogEntry::seconds.
double SecondsSince(std::chrono::steady_clock::time_point started);

// `utc` (seconds since the epoch) in ISO 8601, to the second: "2026-12-21T11:30:00Z". The
// calendar is the standard library's, the same on every system.
std::string UtcText(int64_t utc);

// The line of `entry`, without its line end, at `utc` (seconds since the epoch) by `user` (as
// RunningUserForLog gives it).
std::string LogLine(const LogEntry& entry, int64_t utc, std::string_view user);

// The running user as a line names it, without spaces: "root(uid=0)", or "uid=1000" when the
// system has no name for it.
std::string RunningUserForLog();

// The log of one run of the program. It is opened at the first line and closed (flushed to disk
// first) by Close or when the object goes. A failure is named on `console`'s standard error.
class RunLog {
 public:
  RunLog(FileSystem& fs, Console& console) : fs_(fs), console_(console) {}
  ~RunLog() { Close(); }
  RunLog(const RunLog&) = delete;
  RunLog& operator=(const RunLog&) = delete;

  // Lines go to the data directory's upgrade.log from now on; before, Append writes nothing.
  // Only for an installation whose data directory is its own: a copy's farlon.dat names the
  // original's.
  void Place(const Installation& inst);
  // The same for a log at `path`.
  void PlaceAt(std::string path);
  bool placed() const { return !path_.empty(); }

  // Appends the line of `entry`, at the time it is called. After the log could not be opened or
  // written once, nothing more is written in this run.
  void Append(const LogEntry& entry);

  // Flushes what was appended to disk and closes the log.
  void Close();

 private:
  bool Open();
  void Give(std::string_view why);

  FileSystem& fs_;
  Console& console_;
  std::string path_;
  int fd_ = -1;
  bool given_up_ = false;
};

// Why the file open on `fd` as the log at `path` is not one the program writes or shows, or
// nothing: it must be a regular file with one name, owned by the running user or root.
std::optional<std::string> ForeignLog(FileSystem& fs, int fd);

// The check's lines on the last run that the log at `path` records, to be printed as they stand:
// none when there is no log. The log is read defensively: only its last part, line by line, and
// a line that is not one this program writes is passed over, so that a garbled or forged log
// gives at most a line saying so.
std::vector<std::string> LastRunReport(FileSystem& fs, const std::string& path);

}  // namespace upgrade
