#include "driver/chain.h"

#include "convert/areas/file_base.h"
#include "convert/areas/file_index.h"
#include "convert/areas/groups.h"
#include "convert/areas/lastread.h"
#include "convert/areas/message_base.h"
#include "convert/areas/scan.h"
#include "convert/system/system.h"
#include "convert/users/password.h"
#include "convert/users/user.h"
#include "driver/config_convert.h"

namespace upgrade {
namespace {

// Stage 1.10 A11: lastread pointers, groups, file-list indexes.
constexpr Routine kStage1[] = {
    UpdateMessagePointers110,
    UpdateGroups110,
    UpdateFileIndex110,
};

// Stage 1.12 A3: themes.
constexpr Routine kStage2[] = {
    UpdateTheme112,
};

// Stage 1.12 A19: scan settings.
constexpr Routine kStage3[] = {
    UpdateSCN112,
};

// Stage 1.12 A37: configuration, users, file bases, message bases, servers, events.
constexpr Routine kStage4[] = {
    Update112Cfg,   Update112UserBase, Update112FBase,
    Update112MBase, Update112Servers,  Update112Events,
};

// Stage 1.12 A39: passwords, configuration again.
constexpr Routine kStage5[] = {
    Update112UserPW,
    Update112CfgAgain,
};

constexpr Stage kStages[] = {
    {"1.10 A11", "1.12 A3", kStage1, AfterStage::kNothing, OnFailure::kStop},
    // The theme conversion ends the run itself when "theme.dat" cannot be converted.
    {"1.12 A3", "1.12 A19", kStage2, AfterStage::kNothing, OnFailure::kEndRun},
    {"1.12 A19", "1.12 A37", kStage3, AfterStage::kNothing, OnFailure::kScanReport},
    {"1.12 A37", "1.12 A39", kStage4, AfterStage::kReplaceStage4, OnFailure::kStop},
    {"1.12 A39", "1.12 A40", kStage5, AfterStage::kReplaceUsers, OnFailure::kStop},
};

constexpr Chain kChain{kStages, kStage5[0]};

}  // namespace

const Chain& ProductionChain() {
  return kChain;
}

}  // namespace upgrade
