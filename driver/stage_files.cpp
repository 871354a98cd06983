#include "driver/stage_files.h"

namespace upgrade {

StageFileList StageFiles(const Installation& inst, std::span<const Conversion* const> conversions,
                         bool records_version) {
  FileList list(inst);
  for (const Conversion* conversion : conversions) conversion->files(list);
  // The version is written into farlon.dat itself; the configuration passes have already put it
  // in the list as a file replaced by a rename.
  if (records_version) list.Rewritten(inst.RootFile(kConfigFile));
  return list.Take();
}

}  // namespace upgrade
