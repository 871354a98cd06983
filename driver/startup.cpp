#include "driver/startup.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <system_error>
#include <vector>

#include "driver/banner.h"
#include "support/console.h"
#include "support/path_names.h"

namespace upgrade {
namespace {

using Refusal = std::optional<std::string>;

// The directory a path names, or nothing when it names none (or cannot be looked at: `*error`,
// when given, is then the system's reason, ENOTDIR for an entry that is no directory). A path
// with a zero byte names nothing: the system would look at the part before it.
std::optional<FileInfo> DirectoryAt(FileSystem& fs, const std::string& path, int* error = nullptr) {
  int ignored = 0;
  if (error == nullptr) error = &ignored;
  *error = ENOENT;
  if (path.empty() || path.find('\0') != std::string::npos) return std::nullopt;
  FileInfo info;
  *error = fs.Stat(path, &info);
  if (*error != 0) return std::nullopt;
  if (!info.is_directory) {
    *error = ENOTDIR;
    return std::nullopt;
  }
  return info;
}

}  // namespace

std::string CopiedInstallationAdvice(const std::string& name) {
  return "a copied installation still names the original's files: run " + name +
         " in the installation itself, which keeps the old data, so that '" + name +
         " --undo' goes back to it";
}

namespace {

std::string WithReason(std::string text, int error) {
  return text + ": " + std::strerror(error);
}

bool SameEntry(const FileInfo& a, const FileInfo& b) {
  return a.id == b.id;
}

// Why a run would not start on the paths that farlon.dat gives: the line that tells the sysop
// (standard output) and the reason in the dry run's words.
struct PathProblem {
  std::string line;
  std::string reason;
};
using Problem = std::optional<PathProblem>;

// A copied installation (cp -a bbs rehearsal) keeps the original's absolute paths: run there, it
// would convert the original's data while the original's farlon.dat still holds the old
// version. Compared as directories, so that another spelling of this directory is no copy.
// `name`: the program's, for the way forward its line names.
Problem CopyProblem(const Installation& inst, const std::string& name = "upgrade") {
  const std::string system = inst.SystemPath();
  const std::optional<FileInfo> there = DirectoryAt(inst.fs(), system);
  const std::optional<FileInfo> here = DirectoryAt(inst.fs(), ".");
  if (!there || !here || SameEntry(*there, *here)) return std::nullopt;
  const std::string current = CurrentDirectoryName();
  return PathProblem{"SystemPath in FARLON.DAT names " + system + ", not this directory " +
                         current + ": " + CopiedInstallationAdvice(name),
                     "farlon.dat names another installation: its SystemPath is " + system +
                         ", not this directory " + current};
}

// The data files a DataPath that is a file-name prefix ("/bbs/data/fl_") must find at least one
// of: a typo in the directory's last name would otherwise make every data file look missing, and
// each stage would record its version having converted nothing.
constexpr const char* kDataFiles[] = {"users.dat",    "mbases.dat", "fbases.dat",  "groups_g.dat",
                                      "groups_f.dat", "theme.dat",  "servers.dat", "event.dat"};

bool AnyDataFileAt(const Installation& inst) {
  for (const char* name : kDataFiles) {
    if (PathPresent(inst.fs(), inst.DataFile(name)) != 0) return true;
  }
  return false;
}

// A data file's path is DataPath followed directly by its name. DataPath must name an existing
// directory with its separator ("" is the current one), or be a file-name prefix in an existing
// directory that at least one data file begins with. A DataPath that names the data directory
// without its separator would make every data file look missing.
Problem DataPathProblem(const Installation& inst) {
  const std::string data = inst.DataPath();
  if (data.find('\0') != std::string::npos) {
    return PathProblem{
        "DataPath in FARLON.DAT holds a zero byte, which no file name can hold: check "
        "DataPath in FARLON.DAT",
        "DataPath in farlon.dat holds a zero byte"};
  }
  const bool prefix = !EndsAsDirectory(data);
  if (prefix && DirectoryAt(inst.fs(), data)) {
    // The separator the path already uses (Windows takes both), else the system's own.
    const size_t last = NameStart(data);
    const char sep =
        last > 0 && IsPathSeparator(data[last - 1]) ? data[last - 1] : PreferredSeparator();
    const std::string fix = data.size() < kDataPathField.cap
                                ? "write it as " + data + sep
                                : "the directory's path and its separator must fit in " +
                                      std::to_string(kDataPathField.cap) + " characters";
    return PathProblem{
        "DataPath " + data + " in FARLON.DAT is missing its trailing separator: " + fix,
        "DataPath " + data + " in farlon.dat is missing its trailing separator"};
  }
  // The directory in which the data files are looked up must exist; a configuration copied
  // from another machine would otherwise make every data file look missing. One that exists but
  // cannot be reached (a directory above it that this user may not search) is named with the
  // system's reason, never called missing.
  const std::string dir = inst.DataDir();
  int e = 0;
  if (!dir.empty() && !DirectoryAt(inst.fs(), dir, &e)) {
    if (IsMissingError(e)) {
      return PathProblem{"Data directory " + dir + " does not exist: check DataPath in FARLON.DAT",
                         "the data directory " + dir + " does not exist"};
    }
    return PathProblem{"Data directory " + dir + " cannot be reached: " + std::strerror(e) +
                           ": check DataPath in FARLON.DAT and the directories above it",
                       WithReason("cannot reach the data directory " + dir, e)};
  }
  if (prefix && !AnyDataFileAt(inst)) {
    return PathProblem{"DataPath " + data +
                           " in FARLON.DAT names no directory, and no data file's name begins "
                           "with it: check DataPath in FARLON.DAT",
                       "DataPath " + data + " in farlon.dat names no directory and no data file"};
  }
  return std::nullopt;
}

// A rehearsal copy whose DataPath still names the original's data directory would convert the
// original's data, as a SystemPath left unchanged would.
Refusal RefuseDataOfAnotherInstallation(const Installation& inst, Console& console) {
  const std::string dir = inst.DataDir();
  const std::string other = InstallationFinder(inst.fs()).OtherThan(dir);
  if (other.empty()) return std::nullopt;
  console.SayLine("The data directory " + DirectoryName(dir) +
                  " lies inside another installation, " + other + ", not this one, " +
                  CurrentDirectoryName() + ": " + CopiedInstallationAdvice(console.ProgramName()));
  return "the data directory " + DirectoryName(dir) + " lies inside another installation, " + other;
}

// Two installations whose farlon.dat name one data directory must never convert it at once.
// Up-to-date data is kept out of a running conversion too: its run may still handle the journal
// that the other run keeps there.
Refusal LockDataDirectory(const Installation& inst, RunLock& lock, bool would_convert,
                          Console& console) {
  const std::string dir = inst.DataDir();
  const std::optional<FileInfo> data = DirectoryAt(inst.fs(), dir);
  if (!data) return std::nullopt;  // "": the current directory, locked already
  // One lock per directory: a second flock of this process on another descriptor of the same
  // directory would be refused by the first.
  if (const std::optional<FileInfo> here = DirectoryAt(inst.fs(), ".");
      here && SameEntry(*data, *here)) {
    return std::nullopt;
  }
  const int e = lock.TakeDataDir(dir);
  if (e == 0) return std::nullopt;
  if (e == EWOULDBLOCK || e == EAGAIN) {
    console.SayLine("Another upgrade is converting the data directory " + dir +
                    ": wait until it has ended");
    return "another run is converting the data directory " + dir + ": wait until it has ended";
  }
  if (!would_convert) return std::nullopt;
  console.SayLine("Unable to lock the data directory " + dir + ": " + std::strerror(e));
  return WithReason("cannot lock the data directory " + dir, e);
}

// The header of farlon.dat and every check a run makes on it before anything else. With
// `say_version` the version lines are printed, as at the start of every run.
std::optional<std::string> LoadAndCheck(const Chain& chain, bool password_word, RunLock& lock,
                                        Installation& inst, Console& console, StartFor start_for,
                                        bool say_version) {
  int64_t size = 0;
  IoError failed;
  switch (inst.Load(&size, start_for == StartFor::kRun, &failed)) {
    case LoadResult::kOk:
      break;
    case LoadResult::kCannotOpen:
      console.SayLine("Error opening FARLON.DAT run this in root Farlon directory");
      if (failed.what == IoAction::kRead) return WithReason("cannot read farlon.dat", failed.error);
      return WithReason(start_for == StartFor::kRun
                            ? "cannot open farlon.dat for reading and writing"
                            : "cannot open farlon.dat for reading",
                        failed.error);
    case LoadResult::kTooShort:
      console.SayLine("FARLON.DAT is too short: it holds " + std::to_string(size) +
                      " bytes of the " + std::to_string(kConfigRecordSize) +
                      " of a configuration record");
      return "farlon.dat is too short: it holds " + std::to_string(size) + " bytes of the " +
             std::to_string(kConfigRecordSize) + " of a configuration record";
  }

  const std::string version = inst.Version();
  if (say_version) {
    console.SayLine("Current data file version.....: v" + version);
    console.SayLine("Latest data file revision is..: v" + std::string(kLatestVersion));
    console.SayLine("");
  }

  const bool would_convert = (password_word && IsLatest(version)) || IsChainEntry(chain, version);
  if (would_convert) {
    for (const Problem& problem :
         {CopyProblem(inst, console.ProgramName()), DataPathProblem(inst)}) {
      if (!problem) continue;
      console.SayLine(problem->line);
      return problem->reason;
    }
    if (Refusal why = RefuseDataOfAnotherInstallation(inst, console)) return why;
  }
  return LockDataDirectory(inst, lock, would_convert, console);
}

}  // namespace

int RunLock::TakeDataDir(const std::string& dir) {
  // Taken again after farlon.dat was read again: the directory held already stays held, one
  // that farlon.dat no longer names is let go. A second flock of this process on another
  // descriptor of the same directory would be refused by the first.
  if (data_fd_ >= 0) {
    FileInfo held;
    FileInfo named;
    if (fs_.StatFd(data_fd_, &held) == 0 && fs_.Stat(DirectoryName(dir), &named) == 0 &&
        SameEntry(held, named)) {
      return 0;
    }
    fs_.Close(data_fd_);
    data_fd_ = -1;
  }
  return fs_.LockDir(dir, &data_fd_);
}

std::string InstallationFinder::OtherThan(const std::string& dir) {
  if (!looked_here_) {
    looked_here_ = true;
    here_ = DirectoryAt(fs_, ".");
  }
  if (!here_) return "";
  // Deeper than any real tree: a walk that does not end is given up.
  constexpr int kMaxDepth = 256;
  std::vector<FileId> walked;
  std::string at = DirectoryName(dir);
  if (at.size() > RootLength(at) && IsPathSeparator(at.back())) at.pop_back();
  std::string other;
  for (int depth = 0; depth < kMaxDepth; ++depth) {
    // A directory that cannot be looked at is reported by whatever needs it.
    const std::optional<FileInfo> info = DirectoryAt(fs_, at);
    if (!info || SameEntry(*info, *here_)) break;
    const FileId id = info->id;
    if (const auto known = known_.find(id); known != known_.end()) {
      other = known->second;
      break;
    }
    walked.push_back(id);
    const std::string sep = EndsAsDirectory(at) ? "" : std::string(1, PreferredSeparator());
    FileInfo config;
    if (fs_.Stat(at + sep + kConfigFile, &config) == 0 && config.is_regular) {
      // The walked spelling ("/bbs/data/..") made plain where that names the same directory.
      const std::string plain = std::filesystem::path(at).lexically_normal().string();
      const std::optional<FileInfo> named = DirectoryAt(fs_, plain);
      other = named && SameEntry(*named, *info) ? plain : at;
      break;
    }
    const std::optional<FileInfo> parent = DirectoryAt(fs_, at + sep + "..");
    if (!parent || SameEntry(*parent, *info)) break;  // the file system's root
    at += sep + "..";
  }
  for (const auto& id : walked) known_[id] = other;
  return other;
}

std::string ForeignDirectory::Text() const {
  return "directory " + dir + ", named by a base record, lies inside another installation, " +
         installation;
}

std::optional<ForeignDirectory> DirectoryOfAnotherInstallation(const Installation& inst,
                                                               const StageFileList& list) {
  InstallationFinder finder(inst.fs());
  std::set<std::string> dirs;
  for (const StageFile& f : list.files) {
    const std::string dir = DirectoryOf(f.path);
    if (dir.empty() || !dirs.insert(dir).second) continue;
    if (std::string other = finder.OtherThan(dir); !other.empty()) {
      return ForeignDirectory{dir, std::move(other)};
    }
  }
  return std::nullopt;
}

std::string CurrentDirectoryName() {
  std::error_code error;
  const std::filesystem::path here = std::filesystem::current_path(error);
  return error ? std::string("the current directory") : here.string();
}

bool PathsUsable(const Installation& inst) {
  return !CopyProblem(inst) && !DataPathProblem(inst) &&
         InstallationFinder(inst.fs()).OtherThan(inst.DataDir()).empty();
}

void RunLock::Release() {
  if (data_fd_ >= 0) fs_.Close(data_fd_);
  data_fd_ = -1;
  if (fd_ >= 0) fs_.Close(fd_);
  fd_ = -1;
}

std::optional<std::string> StartUp(const Chain& chain, bool password_word, RunLock& lock,
                                   Installation& inst, Console& console, StartFor start_for) {
  PrintBanner(console);
  // The installation's root directory is never replaced, and the bulletin-board system never
  // locks it: a lock there keeps out a second run and nothing else, and dies with the process.
  if (const int e = lock.Take(); e != 0) {
    if (e == EWOULDBLOCK || e == EAGAIN) {
      console.SayLine("Another upgrade is running in this directory: wait until it has ended");
      return "another run is in progress in this directory: wait until it has ended";
    }
    console.SayLine(std::string("Unable to lock this directory: ") + std::strerror(e));
    return WithReason("cannot lock this directory", e);
  }
  return LoadAndCheck(chain, password_word, lock, inst, console, start_for,
                      /*say_version=*/true);
}

std::optional<std::string> CheckStartAgain(const Chain& chain, bool password_word, RunLock& lock,
                                           Installation& inst, Console& console) {
  return LoadAndCheck(chain, password_word, lock, inst, console, StartFor::kRun,
                      /*say_version=*/false);
}

}  // namespace upgrade
