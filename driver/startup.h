// What every run does before its stages, and the dry run as well: the banner, the lock that
// keeps a second run out, the header of farlon.dat, the version lines, and the checks that the
// configuration names this installation and an existing data directory.
#pragma once

#include <optional>
#include <string>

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
  int TakeDataDir(const std::string& dir) { return fs_.LockDir(dir, &data_fd_); }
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

// True when the paths of the header in `inst` would let a stage run: SystemPath names this
// installation, and DataPath an existing data directory with its separator, or a file-name prefix
// that a data file begins with. A run that converts nothing looks for nothing left by an earlier
// run (a journal, backups) where they are not usable.
bool PathsUsable(const Installation& inst);

// Prints the banner, takes `lock`, loads the header into `inst` and prints the version lines;
// when a stage would run (`password_word`: the first argument is the word PASSWORD, which runs
// the password conversion on up-to-date data), farlon.dat must name this installation and an
// existing data directory, with its separator, or a prefix of data files (PathsUsable). Nothing, or
// after the line that tells the sysop why, the reason a run refuses to start, in the words the dry
// run uses ("a run is in progress").
std::optional<std::string> StartUp(const Chain& chain, bool password_word, RunLock& lock,
                                   Installation& inst, StartFor start_for = StartFor::kRun);

}  // namespace upgrade
