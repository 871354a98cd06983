// The main program: banner, header, version lines, and the walk of the version chain.
#pragma once

#include "driver/chain.h"
#include "support/console.h"
#include "support/file_system.h"

namespace upgrade {

// The exit statuses: 0 the data is at the latest version (or a run had nothing to do), 1 the run
// refused to start and changed nothing (or left a stage for the next run to put back), 2 an
// unknown option, 3 a stage failed and its files were put back (the stages before it stay done),
// 4 as 0 but standard output could not be written (the option words end with 1 then), 128 + n
// after signal n.
constexpr int kStatusStageFailed = 3;
constexpr int kStatusOutputLost = 4;

// Runs the program on the installation in the current directory, every file access through
// `fs`, its lines on `console`; returns the exit status.
int RunUpgrade(FileSystem& fs, const Chain& chain, Console& console, int argc,
               const char* const* argv);

}  // namespace upgrade
