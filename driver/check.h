// The dry run of --check: what a run would do on the installation in the current directory, what
// it would drop or refuse, and whether it would go through. It changes nothing: no file is
// written or created.
#pragma once

#include "driver/chain.h"
#include "support/file_system.h"

namespace upgrade {

// Prints the banner, the version lines and the report; returns the exit status: 0 when a run
// would go through (or the data is up to date), 1 when it would refuse or fail.
int RunCheck(FileSystem& fs, const Chain& chain, Console& console);

}  // namespace upgrade
