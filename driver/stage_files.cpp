#include "driver/stage_files.h"

namespace upgrade {

StageFileList StageFiles(const Installation& inst, std::span<const Conversion* const> conversions,
                         bool records_version) {
  FileList list(inst);
  const Conversion* needs = nullptr;
  for (const Conversion* conversion : conversions) {
    if (conversion->files != nullptr) conversion->files(list);
    // The file the driver moves into place after the stage is replaced through its ".new" file,
    // whether or not the conversion names it again.
    if (conversion->put_in_place != nullptr) list.ReplacedThroughNew(conversion->put_in_place);
    if (needs == nullptr && list.failed()) needs = conversion;
  }
  // The version is written into farlon.dat itself; the configuration passes have already put it
  // in the list as a file replaced by a rename.
  if (records_version) {
    list.Rewritten(inst.RootFile(kConfigFile));
    // Where farlon.dat has other names, the version is written into a copy of its own made here.
    list.Temporary(inst.RootFile(kConfigTempFile));
  }
  StageFileList files = list.Take();
  files.needs = needs;
  return files;
}

}  // namespace upgrade
