// The version chain: which conversions leave which data version, and what the driver does when
// they succeed.
#pragma once

#include <span>
#include <string_view>

namespace upgrade {

constexpr std::string_view kLatestVersion = "1.12 A40";

// A conversion routine; true when the stage may go on. Routines without a result of their own
// are wrapped to return true.
using Routine = bool (*)();

enum class AfterStage {
  kNothing,        // the routines put their own results in place
  kReplaceStage4,  // move the five ".new" files over their ".dat" files
  kReplaceUsers,   // move "users.new" over "users.dat"
};

enum class OnFailure {
  kStop,        // the stage stops; the run goes on to its closing lines
  kScanReport,  // the same, after the three-line report about the scan files
  kEndRun,      // the run ends at once, exit status 0, without closing lines
};

struct Stage {
  std::string_view entry;
  std::string_view next;
  // A null entry stands for a conversion this build does not have; such a stage never runs.
  std::span<const Routine> routines;
  AfterStage after;
  OnFailure on_failure;
};

struct Chain {
  std::span<const Stage> stages;
  // The password conversion run by the word PASSWORD on up-to-date data; null when absent.
  Routine password;
};

// The chain of this build.
const Chain& ProductionChain();

}  // namespace upgrade
