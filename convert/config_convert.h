// The two passes over the configuration record in farlon.dat.
#pragma once

#include "convert/conversion.h"

namespace upgrade {

// First pass (stage 1.12 A37): clears ranges, sets single bytes, copies one string.
bool Update112Cfg(const Installation& inst, RunContext& run);
// Second pass (stage 1.12 A39): fills some of the cleared ranges with fixed values.
bool Update112CfgAgain(const Installation& inst, RunContext& run);

extern const Conversion kConfigConversion;
extern const Conversion kConfigAgainConversion;

}  // namespace upgrade
