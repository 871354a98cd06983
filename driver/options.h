// The option words of the command line: --help, -h, --version and --check. They are looked at
// before the PASSWORD word. Any other first argument that begins with '-' is refused as an
// unknown option; one that does not keeps its meaning for the run.
#pragma once

#include <optional>

#include "driver/chain.h"
#include "support/file_system.h"

namespace upgrade {

// Runs the option named by the first argument and returns the exit status (2 for an unknown
// option, refused on standard error), or nothing when the first argument is no option word (the
// run goes on as usual).
std::optional<int> RunOptionWord(FileSystem& fs, const Chain& chain, int argc,
                                 const char* const* argv);

}  // namespace upgrade
