// The program's fixed lines, as a sysop sees them.
#pragma once

#include <string>

namespace upgrade::testing {

inline const std::string kBanner =
    "\nFarlon BBS Data File Updater v1.12 A43\n"
    "Converts the data files of an installation to the latest layout\n\n";

inline std::string VersionLines(const std::string& version) {
  return "Current data file version.....: v" + version +
         "\nLatest data file revision is..: v1.12 A40\n\n";
}

// The line after a stage that failed and whose files were put back.
inline const std::string kRestored =
    "The files of this stage were restored as they were before it began\n";

inline const std::string kClosing =
    "\nComplete!\n\n"
    "NOTE: Steps from UPGRADE.TXT must also be followed. You may need to perform\n"
    "      additional steps depending on the version you are upgrading from.\n";

}  // namespace upgrade::testing
