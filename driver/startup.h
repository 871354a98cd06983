// What every run does before its stages, and the dry run as well: the banner, the lock that
// keeps a second run out, the header of farlon.dat, the version lines, and the checks that the
// configuration names this installation and an existing data directory.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "convert/conversion.h"
#include "convert/installation.h"
#include "driver/chain.h"

namespace upgrade {

// Holds the locks that keep a second run out of the installation and out of its data directory.
class RunLock {
 public:
  explicit RunLock(FileSystem& fs) : fs_(fs) {}
  ~RunLock() { Release(); }
  RunLock(const RunLock&) = delete;
  RunLock& operator=(const RunLock&) = delete;

  // 0, or the errno of the failed flock (EWOULDBLOCK: another run holds it).
  int Take() { return fs_.LockDir("", &fd_); }
  // The same for the data directory, which another installation's farlon.dat may name too.
  int TakeDataDir(const std::string& dir);
  void Release();

 private:
  FileSystem& fs_;
  int fd_ = -1;
  int data_fd_ = -1;
};

enum class StartFor {
  kRun,
  kCheck,  // farlon.dat is opened for reading only
};

// Which installation a directory lies in: the nearest directory from it up to the file system's
// root (the directory itself included) that holds a farlon.dat. A directory of this installation
// finds the current directory first (compared as directories, not as strings: another spelling
// of it is the same), or none, as a data directory kept apart from every installation does.
// Directories already walked through are remembered, so that many base directories under one
// tree cost a few looks each.
class InstallationFinder {
 public:
  explicit InstallationFinder(FileSystem& fs) : fs_(fs) {}
  // Empty, or the other installation's directory as a sysop reads it.
  std::string OtherThan(const std::string& dir);

 private:
  FileSystem& fs_;
  std::optional<FileInfo> here_;
  bool looked_here_ = false;
  // Directory identity -> the other installation it lies in ("" for this one or none).
  std::map<FileId, std::string> known_;
};

// A directory that a base record names, inside another installation.
struct ForeignDirectory {
  std::string dir;
  std::string installation;
  // "directory X, named by a base record, lies inside another installation, Y"
  std::string Text() const;
};

// Nothing when every directory that the stage's files lie in (the root's files aside) belongs to
// this installation, else the first that does not: a copied installation whose base records
// still name the original's directories. The data directory has been looked at before.
std::optional<ForeignDirectory> DirectoryOfAnotherInstallation(const Installation& inst,
                                                               const StageFileList& list);

// The installation's root (the current directory) as a sysop reads it.
std::string CurrentDirectoryName();

// True when the paths of the header in `inst` would let a stage run: SystemPath names this
// installation, and DataPath an existing data directory with its separator, or a file-name prefix
// that a data file begins with. A run that converts nothing looks for nothing left by an earlier
// run (a journal, backups) where they are not usable.
bool PathsUsable(const Installation& inst);

// Prints the banner on `console`, takes `lock`, loads the header into `inst` and prints the version
// lines; when a stage would run (`password_word`: the first argument is the word PASSWORD, which
// runs the password conversion on up-to-date data), farlon.dat must name this installation and an
// existing data directory, with its separator, or a prefix of data files (PathsUsable). Nothing, or
// after the line that tells the sysop why, the reason a run refuses to start, in the words the dry
// run uses ("a run is in progress").
std::optional<std::string> StartUp(const Chain& chain, bool password_word, RunLock& lock,
                                   Installation& inst, Console& console,
                                   StartFor start_for = StartFor::kRun);

// After a restore that may have put farlon.dat back: its header is read again and every check
// that StartUp makes on it is made again, before anything else runs (the version lines are not
// printed twice). Nothing, or the reason, as StartUp.
std::optional<std::string> CheckStartAgain(const Chain& chain, bool password_word, RunLock& lock,
                                           Installation& inst, Console& console);

}  // namespace upgrade
