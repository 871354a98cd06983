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

// Prints the banner, takes `lock`, loads the header into `inst` and prints the version lines;
// when a stage would run (`password_word`: the first argument is the word PASSWORD, which runs
// the password conversion on up-to-date data), farlon.dat must name this installation and an
// existing data directory, with its separator. Nothing, or after the line that tells the sysop
// why, the reason a run refuses to start, in the words the dry run uses ("a run is in
// progress").
std::optional<std::string> StartUp(const Chain& chain, bool password_word, RunLock& lock,
                                   Installation& inst, StartFor start_for = StartFor::kRun);

// After a restore that may have put farlon.dat back: its header is read again and every check
// that StartUp makes on it is made again, before anything else runs (the version lines are not
// printed twice). Nothing, or the reason, as StartUp.
std::optional<std::string> CheckStartAgain(const Chain& chain, bool password_word, RunLock& lock,
                                           Installation& inst);

}  // namespace upgrade
