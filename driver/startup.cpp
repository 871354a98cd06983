#include "driver/startup.h"

#include <cerrno>
#include <cstring>

#include "driver/banner.h"
#include "support/console.h"

namespace upgrade {

void RunLock::Release() {
  if (fd_ >= 0) fs_.Close(fd_);
  fd_ = -1;
}

std::optional<std::string> StartUp(const Chain& chain, bool password_word, RunLock& lock,
                                   Installation& inst) {
  PrintBanner();
  // The installation's root directory is never replaced, and the bulletin-board system never
  // locks it: a lock there keeps out a second run and nothing else, and dies with the process.
  if (const int e = lock.Take(); e != 0) {
    if (e == EWOULDBLOCK || e == EAGAIN) {
      SayLine("Another upgrade is running in this directory: wait until it has ended");
      return "a run is in progress";
    }
    SayLine(std::string("Unable to lock this directory: ") + std::strerror(e));
    return "this directory cannot be locked";
  }

  int64_t size = 0;
  switch (inst.Load(&size)) {
    case LoadResult::kOk:
      break;
    case LoadResult::kCannotOpen:
      SayLine("Error opening FARLON.DAT run this in root Farlon directory");
      return "farlon.dat cannot be opened for reading and writing";
    case LoadResult::kTooShort:
      SayLine("FARLON.DAT is too short: it holds " + std::to_string(size) + " bytes of the " +
              std::to_string(kConfigRecordSize) + " of a configuration record");
      return "farlon.dat is too short";
  }

  const std::string version = inst.Version();
  SayLine("Current data file version.....: v" + version);
  SayLine("Latest data file revision is..: v" + std::string(kLatestVersion));
  SayLine("");

  // The directory in which the data files are looked up must exist; a configuration copied from
  // another machine would otherwise make every data file look missing.
  if ((password_word && IsLatest(version)) || IsChainEntry(chain, version)) {
    const std::string dir = inst.DataDir();
    FileInfo info;
    if (!dir.empty() && (inst.fs().Stat(dir, &info) != 0 || !info.is_directory)) {
      SayLine("Data directory " + dir + " does not exist: check DataPath in FARLON.DAT");
      return "the data directory does not exist";
    }
  }
  return std::nullopt;
}

}  // namespace upgrade
