// The program's name and version as the sysop sees them: the banner of every run and the
// --version text.
#pragma once

#include "support/console.h"

namespace upgrade {

constexpr const char* kProgramName = "upgrade";
constexpr const char* kProgramVersion = "1.12 A43";
constexpr const char* kProductLine = "Farlon BBS Data File Updater v1.12 A43";
constexpr const char* kNoticeLine =
    "Converts the data files of an installation to the latest layout";

// Prints the empty line, the product line, the notice and the empty line that open every run.
inline void PrintBanner() {
  SayLine("");
  SayLine(kProductLine);
  SayLine(kNoticeLine);
  SayLine("");
}

}  // namespace upgrade
