#include "driver/upgrade.h"

#include <string>

#include "driver/banner.h"
#include "driver/config_header.h"
#include "driver/options.h"
#include "support/console.h"
#include "support/file_ops.h"
#include "support/file_system.h"
#include "support/strings.h"

namespace upgrade {
namespace {

// The data files that stage 1.12 A37 writes as ".new" and the driver puts in place.
constexpr const char* kStage4Files[] = {"fbases", "mbases", "users", "event", "servers"};

bool Available(const Stage& stage) {
  for (Routine r : stage.routines) {
    if (r == nullptr) return false;
  }
  return true;
}

bool RunRoutines(const Stage& stage) {
  for (Routine r : stage.routines) {
    if (!r()) return false;
  }
  return true;
}

// Moves `name`.new over `name`.dat in the data directory. A missing ".new" file means that the
// conversion found no old file: there is nothing to put in place.
bool PutInPlace(const std::string& name) {
  std::string from = DataFile(name + ".new");
  std::string to = DataFile(name + ".dat");
  if (!FileExist(from)) return true;
  if (FileMove(from, to) == kIoOk) return true;
  SayLine("UNABLE TO MOVE " + StrUpper(name) + ".NEW TO " + StrUpper(name) + ".DAT");
  return false;
}

bool Replace(AfterStage after) {
  bool ok = true;
  switch (after) {
    case AfterStage::kNothing:
      return true;
    case AfterStage::kReplaceStage4:
      for (const char* name : kStage4Files) {
        if (!PutInPlace(name)) return false;
      }
      break;
    case AfterStage::kReplaceUsers:
      ok = PutInPlace("users");
      break;
  }
  // The renames have to be on disk before the version says they happened.
  return ok && Fs().SyncDir(DirectoryOf(DataFile("x"))) == 0;
}

void PrintClosingLines() {
  SayLine("");
  SayLine("Complete!");
  SayLine("");
  SayLine("NOTE: Steps from UPGRADE.TXT must also be followed. You may need to perform");
  SayLine("      additional steps depending on the version you are upgrading from.");
}

void PrintScanReport() {
  SayLine("An error occured during conversion.");
  SayLine("You may need to delete *.scn in the DATA directory");
  SayLine("and MSGS directory");
}

// The directory in which the data files are looked up must exist; a configuration copied from
// another machine would otherwise make every data file look missing.
bool DataDirectoryExists(std::string* dir) {
  *dir = DirectoryOf(Header().DataPath());
  if (dir->empty()) return true;
  FileInfo info;
  return Fs().Stat(*dir, &info) == 0 && info.is_directory;
}

bool IsChainEntry(const Chain& chain, const std::string& version) {
  for (const Stage& stage : chain.stages) {
    if (stage.entry == version) return true;
  }
  return false;
}

enum class Walk { kGoOn, kEndRun };

// Runs the stages from the stored version on; stops at the first that fails or cannot run.
Walk WalkChain(const Chain& chain) {
  for (const Stage& stage : chain.stages) {
    if (Header().Version() != stage.entry) continue;
    if (!Available(stage)) break;
    if (!RunRoutines(stage)) {
      if (stage.on_failure == OnFailure::kEndRun) return Walk::kEndRun;
      if (stage.on_failure == OnFailure::kScanReport) PrintScanReport();
      break;
    }
    if (!Replace(stage.after)) break;
    if (!RecordVersion(stage.next)) {
      SayLine("UNABLE TO RECORD VERSION " + std::string(stage.next) + " IN FARLON.DAT");
      break;
    }
  }
  return Walk::kGoOn;
}

}  // namespace

int RunUpgrade(const Chain& chain, int argc, const char* const* argv) {
  if (const std::optional<int> status = RunOptionWord(chain, argc, argv)) return *status;
  PrintBanner();

  int64_t size = 0;
  switch (LoadHeader(&size)) {
    case LoadResult::kOk:
      break;
    case LoadResult::kCannotOpen:
      SayLine("Error opening FARLON.DAT run this in root Farlon directory");
      return 1;
    case LoadResult::kTooShort:
      SayLine("FARLON.DAT is too short: it holds " + std::to_string(size) + " bytes of the " +
              std::to_string(kConfigRecordSize) + " of a configuration record");
      return 1;
  }

  const std::string version = Header().Version();
  SayLine("Current data file version.....: v" + version);
  SayLine("Latest data file revision is..: v" + std::string(kLatestVersion));
  SayLine("");

  const std::string word = argc > 1 ? StrUpper(argv[1]) : std::string();
  const bool password_mode = word == "PASSWORD" && version == kLatestVersion;

  if (password_mode || IsChainEntry(chain, version)) {
    std::string dir;
    if (!DataDirectoryExists(&dir)) {
      SayLine("Data directory " + dir + " does not exist: check DataPath in FARLON.DAT");
      return 1;
    }
  }

  if (password_mode) {
    if (chain.password != nullptr && chain.password()) Replace(AfterStage::kReplaceUsers);
    return 0;
  }
  if (version == kLatestVersion) {
    SayLine("No actions to take, your data files are up to date");
    return 0;
  }
  if (WalkChain(chain) == Walk::kEndRun) return 0;
  PrintClosingLines();
  return 0;
}

}  // namespace upgrade
