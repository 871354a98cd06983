// The version chain: which conversions leave which data version, and what the driver does when
// one of them fails. The only place that knows the data versions.
#pragma once

#include <span>
#include <string_view>

#include "convert/conversion.h"

namespace upgrade {

// The version the last stage of the production chain leaves (chain.cpp checks that they agree).
constexpr std::string_view kLatestVersion = "1.12 A40";

// Whichever it is, a stage that failed and was put back ends the run with exit status 3 and the
// reason on standard error; no later stage runs. They differ in what standard output shows.
enum class OnFailure {
  kStop,        // the stage stops; the run goes on to its closing lines
  kScanReport,  // the same, after the three-line report about the scan files
  kEndRun,      // the run ends at once, without closing lines
};

struct Stage {
  std::string_view entry;
  std::string_view next;
  // Run in this order; the first that fails stops the stage. A null entry stands for a
  // conversion this build does not have; such a stage never runs.
  std::span<const Conversion* const> conversions;
  OnFailure on_failure;
};

struct Chain {
  std::span<const Stage> stages;
  // The conversion run by the word PASSWORD on up-to-date data; null when absent.
  const Conversion* password;
};

// The chain of this build.
const Chain& ProductionChain();

// The entry version of the chain's first stage: the oldest it converts from ("" for none).
std::string_view OldestVersion(const Chain& chain);

// True when `version` is the latest data version: nothing is left to convert.
bool IsLatest(std::string_view version);
// True when a stage of the chain starts at `version`.
bool StartsAt(const Stage& stage, std::string_view version);
bool IsChainEntry(const Chain& chain, std::string_view version);
// True when the two stored versions are the same.
bool SameVersion(std::string_view a, std::string_view b);
// False when the build lacks one of the stage's conversions.
bool Available(const Stage& stage);

}  // namespace upgrade
