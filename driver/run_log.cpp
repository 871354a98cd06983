#include "driver/run_log.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "convert/installation.h"
#include "driver/banner.h"
#include "support/console.h"
#include "support/platform/process.h"
#include "support/strings.h"

namespace upgrade {
namespace {

// Never through a symbolic link, never waiting for a FIFO's reader, never taking a terminal.
constexpr OpenIntent kWriteLog = NoFollow(Intent::kGuardedWrite);
constexpr OpenIntent kReadLog = NoFollow(Intent::kGuardedRead);
// The log stays the running user's, whoever owns the data directory; anyone may read it.
constexpr unsigned kLogMode = 0644;
// The check reads no more than the end of the log: a log of years stays quick to look at, and
// a huge or endless one costs nothing.
constexpr int64_t kTailBytes = 64 * 1024;
// Longer than any line the program writes: such a line is none of its.
constexpr size_t kLongestLine = 4096;
// A value from the data as the line holds it: control characters escaped.
std::string Shown(std::string_view text) {
  return Escaped(text);
}

std::string SecondsText(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", seconds < 0 ? 0.0 : seconds);
  return text;
}

std::string Errno(int e) {
  return std::strerror(e);
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// "2026-12-21T11:20:03Z": digits where the pattern has them.
bool IsLogTime(std::string_view text) {
  constexpr std::string_view kPattern = "0000-00-00T00:00:00Z";
  if (text.size() != kPattern.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (kPattern[i] == '0' ? !IsDigit(text[i]) : text[i] != kPattern[i]) return false;
  }
  return true;
}

// A line of the log, as far as the check looks at it.
struct ParsedLine {
  std::string_view time;
  std::string_view user;
  std::string_view kind;
  std::string_view rest;  // from the kind on: "run from 1.10 A11 to 1.12 A40: done ..."
};

// The next word up to a space, taken off `text`.
std::string_view Word(std::string_view* text) {
  const size_t space = text->find(' ');
  if (space == std::string_view::npos) return {};
  const std::string_view word = text->substr(0, space);
  text->remove_prefix(space + 1);
  return word;
}

std::optional<ParsedLine> Parse(std::string_view line) {
  if (line.size() > kLongestLine) return std::nullopt;
  ParsedLine parsed;
  std::string_view text = line;
  parsed.time = Word(&text);
  if (!IsLogTime(parsed.time) || Word(&text) != kProgramName || Word(&text).empty()) {
    return std::nullopt;
  }
  parsed.user = Word(&text);
  parsed.rest = text;
  parsed.kind = Word(&text);
  if (parsed.user.empty() || !text.starts_with("from ")) return std::nullopt;
  for (const LogKind kind :
       {LogKind::kStage, LogKind::kRun, LogKind::kPassword, LogKind::kUndo, LogKind::kForget}) {
    if (parsed.kind == LogKindWord(kind)) return parsed;
  }
  return std::nullopt;
}

}  // namespace

std::string UtcText(int64_t utc) {
  using namespace std::chrono;
  const sys_seconds at{seconds{utc}};
  const sys_days day = floor<days>(at);
  const year_month_day date{day};
  const hh_mm_ss time{at - day};
  char text[48];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return text;
}

std::string_view LogKindWord(LogKind kind) {
  switch (kind) {
    case LogKind::kStage:
      return "stage";
    case LogKind::kRun:
      return "run";
    case LogKind::kPassword:
      return "password";
    case LogKind::kUndo:
      return "undo";
    case LogKind::kForget:
      return "forget";
  }
  return "run";
}

std::string_view LogOutcomeWord(LogOutcome outcome) {
  switch (outcome) {
    case LogOutcome::kDone:
      return "done";
    case LogOutcome::kUpToDate:
      return "up to date";
    case LogOutcome::kFailed:
      return "failed";
    case LogOutcome::kRefused:
      return "refused";
    case LogOutcome::kInterrupted:
      return "interrupted";
    case LogOutcome::kNotRestored:
      return "not restored";
  }
  return "failed";
}

double SecondsSince(std::chrono::steady_clock::time_point started) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

std::string LogLine(const LogEntry& entry, int64_t utc, std::string_view user) {
  std::string line = UtcText(utc) + " " + kProgramName + " " + kPackageVersion + " " +
                     std::string(user) + " " + std::string(LogKindWord(entry.kind)) + " from " +
                     Shown(entry.from) + " to " + Shown(entry.to) + ": " +
                     std::string(LogOutcomeWord(entry.outcome));
  if (entry.status) line += ", exit " + std::to_string(*entry.status) + ",";
  line += " in " + SecondsText(entry.seconds) + " s";
  if (!entry.counts.empty()) {
    const char* separator = "; counts: ";
    for (const auto& [what, n] : entry.counts) {
      line += separator + std::to_string(n) + " " + Shown(what);
      separator = ", ";
    }
  }
  if (!entry.reason.empty()) line += "; reason: " + Shown(entry.reason);
  return line;
}

std::string RunningUserForLog() {
  const uint32_t uid = RunningUserId();
  const std::string id = "uid=" + std::to_string(uid);
  const std::optional<std::string> found = UserName(uid);
  if (!found || found->empty()) return id;
  // One word: a space in a name would end the field.
  std::string name;
  for (const char c : Escaped(*found)) {
    if (c == ' ') {
      name += "\\x20";
    } else {
      name += c;
    }
  }
  return name + "(" + id + ")";
}

std::optional<std::string> ForeignLog(FileSystem& fs, int fd) {
  FileInfo info;
  if (const int e = fs.StatFd(fd, &info); e != 0) return "it cannot be looked at: " + Errno(e);
  if (!info.is_regular) return std::string("it is not a regular file");
  // A second name could be any file of the file system, /etc/shadow as well as a board's file.
  if (info.links != 1) return std::string("it has other names (hard links)");
  const uint32_t user = RunningUserId();
  if (info.uid != user && info.uid != 0) {
    return "it belongs to uid " + std::to_string(info.uid) + ", not to the running user (uid " +
           std::to_string(user) + ") or root";
  }
  return std::nullopt;
}

void RunLog::Place(const Installation& inst) {
  PlaceAt(inst.DataFile(kLogFile));
}

void RunLog::PlaceAt(std::string path) {
  if (path == path_) return;
  Close();
  path_ = std::move(path);
  given_up_ = false;
}

void RunLog::Give(std::string_view why) {
  given_up_ = true;
  console_.TellProblem("the log " + path_ + " was not written: " + std::string(why));
}

bool RunLog::Open() {
  if (fd_ >= 0) return true;
  if (given_up_ || path_.empty()) return false;
  int fd = -1;
  int e = fs_.Open(path_, kWriteLog, &fd);
  if (IsMissingError(e)) {
    // A new log is made by this run alone: the exclusive create fails on whatever took the name
    // meanwhile, a dangling link included, which is then opened (and refused) as any existing
    // log.
    e = fs_.Open(path_, Intent::kCreate, &fd);
    if (e == 0 && (e = fs_.SetMode(fd, kLogMode)) != 0) {
      fs_.Close(fd);
      Give(Errno(e));
      return false;
    }
    if (e == EEXIST) e = fs_.Open(path_, kWriteLog, &fd);
  }
  if (e == ELOOP) {
    Give("it is a symbolic link");
    return false;
  }
  if (e == ENXIO) {
    Give("it is not a regular file");  // a FIFO that no one reads, or a device
    return false;
  }
  if (e != 0) {
    Give(Errno(e));
    return false;
  }
  if (const std::optional<std::string> why = ForeignLog(fs_, fd)) {
    fs_.Close(fd);
    Give(*why);
    return false;
  }
  fd_ = fd;
  return true;
}

void RunLog::Append(const LogEntry& entry) {
  if (!Open()) return;
  const std::string line = LogLine(entry,
                                   std::chrono::duration_cast<std::chrono::seconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count(),
                                   RunningUserForLog()) +
                           "\n";
  // At the end of the file as it is now: the run's lock keeps every other run out, and nothing
  // else writes the log.
  size_t at = 0;
  while (at < line.size()) {
    int64_t end = 0;
    size_t put = 0;
    int e = fs_.Size(fd_, &end);
    if (e == 0) e = fs_.WriteAt(fd_, end, line.data() + at, line.size() - at, &put);
    if (e != 0 || put == 0) {
      fs_.Close(fd_);
      fd_ = -1;
      Give(Errno(e != 0 ? e : ENOSPC));
      return;
    }
    at += put;
  }
}

void RunLog::Close() {
  if (fd_ < 0) return;
  // The lines of the stages went to disk with the flush of the next stage's journal; the last
  // ones go now. A new log's name reaches the disk with the data directory's next flush: the
  // program makes no flush of a directory for its log.
  int e = fs_.Sync(fd_);
  const int closed = fs_.Close(fd_);
  fd_ = -1;
  if (e == 0) e = closed;
  if (e != 0) Give(Errno(e));
}

std::vector<std::string> LastRunReport(FileSystem& fs, const std::string& path) {
  const std::string named = "The log " + path;
  int fd = -1;
  if (const int e = fs.Open(path, kReadLog, &fd); e != 0) {
    if (IsMissingError(e)) return {};
    if (e == ELOOP) return {named + " is a symbolic link: it is not read."};
    return {named + " cannot be read: " + Errno(e) + "."};
  }
  std::string tail;
  int64_t size = 0;
  int64_t from = 0;
  std::optional<std::string> refused = ForeignLog(fs, fd);
  int e = 0;
  if (!refused) {
    e = fs.Size(fd, &size);
    if (e == 0) {
      from = size > kTailBytes ? size - kTailBytes : 0;
      tail.resize(static_cast<size_t>(size - from));
      size_t got = 0;
      e = fs.ReadAt(fd, from, tail.data(), tail.size(), &got);
      tail.resize(got);
    }
  }
  fs.Close(fd);
  if (refused) return {named + " is not read: " + *refused + "."};
  if (e != 0) return {named + " cannot be read: " + Errno(e) + "."};

  // Whole lines only: the first may have begun before the part read, the last may be one that
  // a run was writing when it was killed.
  std::vector<std::string_view> lines;
  std::string_view text = tail;
  if (from > 0) {
    const size_t end = text.find('\n');
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  for (size_t end = text.find('\n'); end != std::string_view::npos; end = text.find('\n')) {
    lines.push_back(text.substr(0, end));
    text.remove_prefix(end + 1);
  }
  std::optional<ParsedLine> last_run;
  std::optional<ParsedLine> later_stage;
  for (auto it = lines.rbegin(); it != lines.rend() && !last_run; ++it) {
    const std::optional<ParsedLine> parsed = Parse(*it);
    if (!parsed) continue;
    if (parsed->kind == LogKindWord(LogKind::kStage)) {
      if (!later_stage) later_stage = parsed;
    } else {
      last_run = parsed;
    }
  }
  if (!last_run && !later_stage) return {named + " records no run that can be read."};
  std::vector<std::string> report;
  if (last_run) {
    report.push_back("The last run that " + path + " records, at " + std::string(last_run->time) +
                     " by " + std::string(last_run->user) + ":");
    report.push_back("  " + std::string(last_run->rest));
  }
  if (later_stage) {
    report.push_back(std::string(last_run ? "Then a run" : "A run") +
                     " that recorded no end of its own (killed, or " +
                     "cut off), whose last stage ended at " + std::string(later_stage->time) +
                     " by " + std::string(later_stage->user) + ":");
    report.push_back("  " + std::string(later_stage->rest));
  }
  return report;
}

}  // namespace upgrade
