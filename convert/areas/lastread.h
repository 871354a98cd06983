// Lastread pointers: the user id of every lastread record of every message base, from the
// user's record number in "users.dat" to the user's permanent index.
#pragma once

#include <cstdint>

#include "convert/conversion.h"

namespace upgrade {

// A lastread record of the JAM format: 16 bytes, the user id an int32 at offset 4.
constexpr uint32_t kLastreadSize = 16;

// Rewrites every ".jlr" file named by "mbases.dat" in place. Prints its title and "DONE", or a
// failure message naming the file and returns false when a file that exists cannot be opened,
// read or written (the files are then partly converted: the driver restores them).
bool UpdateMessagePointers110(const Installation& inst, RunContext& run);

extern const Conversion kLastreadConversion;

}  // namespace upgrade
