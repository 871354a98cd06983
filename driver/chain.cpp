#include "driver/chain.h"

#include <algorithm>
#include <iterator>

#include "convert/areas/file_base.h"
#include "convert/areas/file_index.h"
#include "convert/areas/groups.h"
#include "convert/areas/lastread.h"
#include "convert/areas/message_base.h"
#include "convert/areas/scan.h"
#include "convert/config_convert.h"
#include "convert/system/system.h"
#include "convert/users/password.h"
#include "convert/users/user.h"

namespace upgrade {
namespace {

// Stage 1.10 A11: lastread pointers, groups, file-list indexes.
constexpr const Conversion* kStage1[] = {
    &kLastreadConversion,
    &kGroupsConversion,
    &kFileIndexConversion,
};

// Stage 1.12 A3: themes.
constexpr const Conversion* kStage2[] = {
    &kThemeConversion,
};

// Stage 1.12 A19: scan settings.
constexpr const Conversion* kStage3[] = {
    &kScanConversion,
};

// Stage 1.12 A37: configuration, users, file bases, message bases, servers, events.
constexpr const Conversion* kStage4[] = {
    &kConfigConversion,      &kUserBaseConversion, &kFileBaseConversion,
    &kMessageBaseConversion, &kServersConversion,  &kEventsConversion,
};

// Stage 1.12 A39: passwords, configuration again.
constexpr const Conversion* kStage5[] = {
    &kPasswordConversion,
    &kConfigAgainConversion,
};

constexpr Stage kStages[] = {
    {"1.10 A11", "1.12 A3", kStage1, OnFailure::kStop},
    // The theme conversion ends the run itself when "theme.dat" cannot be converted.
    {"1.12 A3", "1.12 A19", kStage2, OnFailure::kEndRun},
    {"1.12 A19", "1.12 A37", kStage3, OnFailure::kScanReport},
    {"1.12 A37", "1.12 A39", kStage4, OnFailure::kStop},
    {"1.12 A39", "1.12 A40", kStage5, OnFailure::kStop},
};

// The latest version is the one the last stage leaves: a stage added at the end moves it.
static_assert(std::size(kStages) > 0 && std::end(kStages)[-1].next == kLatestVersion,
              "kLatestVersion is not the version the chain's last stage leaves");

constexpr Chain kChain{kStages, &kPasswordConversion};

}  // namespace

const Chain& ProductionChain() {
  return kChain;
}

std::string_view OldestVersion(const Chain& chain) {
  return chain.stages.empty() ? std::string_view() : chain.stages.front().entry;
}

bool IsLatest(std::string_view version) {
  return version == kLatestVersion;
}

bool StartsAt(const Stage& stage, std::string_view version) {
  return stage.entry == version;
}

bool IsChainEntry(const Chain& chain, std::string_view version) {
  return std::any_of(chain.stages.begin(), chain.stages.end(),
                     [&](const Stage& stage) { return StartsAt(stage, version); });
}

bool SameVersion(std::string_view a, std::string_view b) {
  return a == b;
}

bool Available(const Stage& stage) {
  return std::none_of(stage.conversions.begin(), stage.conversions.end(),
                      [](const Conversion* c) { return c == nullptr; });
}

}  // namespace upgrade
