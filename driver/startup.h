// What every run does before its stages, and the dry run as well: the banner, the lock that
// keeps a second run out, the header of farlon.dat, the version lines, and the check that the
// data directory exists.
#pragma once

#include <optional>
#include <string>

#include "convert/installation.h"
#include "driver/chain.h"

namespace upgrade {

// Holds the lock that keeps a second run out of the installation.
class RunLock {
 public:
  explicit RunLock(FileSystem& fs) : fs_(fs) {}
  ~RunLock() { Release(); }
  RunLock(const RunLock&) = delete;
  RunLock& operator=(const RunLock&) = delete;

  // 0, or the errno of the failed flock (EWOULDBLOCK: another run holds it).
  int Take() { return fs_.LockDir("", &fd_); }
  void Release();

 private:
  FileSystem& fs_;
  int fd_ = -1;
};

// Prints the banner, takes `lock`, loads the header into `inst` and prints the version lines;
// the data directory must exist when a stage would run (`password_word`: the first argument
// is the word PASSWORD, which runs the password conversion on up-to-date data). Nothing,
// or after the line that tells the sysop why, the reason a run refuses to start, in the words
// the dry run uses ("a run is in progress").
std::optional<std::string> StartUp(const Chain& chain, bool password_word, RunLock& lock,
                                   Installation& inst);

}  // namespace upgrade
