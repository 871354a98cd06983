// The main program: banner, header, version lines, and the walk of the version chain.
#pragma once

#include "driver/chain.h"

namespace upgrade {

// Runs the program on the installation in the current directory; returns the exit status.
int RunUpgrade(const Chain& chain, int argc, const char* const* argv);

}  // namespace upgrade
