// Which files a stage of the version chain may change, replace or create: the list the undo
// journal backs up before a stage runs, and the list a dry run counts the journal's copies from.
//
// Usage:
//   StageFileList list = StageFiles(inst, stage.conversions, /*records_version=*/true);
//   if (!list.error.empty()) { /* a base file could not be read: the list is unknown */ }
//   for (const StageFile& f : list.files) { f.path; f.exists; f.backup; }
//
// Every conversion of the stage declares its files (Conversion::files), in the order it touches
// them; a stage that records a new version writes it into farlon.dat itself, which comes last.
// Each path appears once.
#pragma once

#include <span>

#include "convert/conversion.h"

namespace upgrade {

StageFileList StageFiles(const Installation& inst, std::span<const Conversion* const> conversions,
                         bool records_version);

}  // namespace upgrade
