// Group files: every group record gets a leading index, its number in its file.
#pragma once

#include <cstdint>
#include <string>

#include "convert/conversion.h"

namespace upgrade {

// A group record: 63 bytes in 1.10, 67 bytes with the leading index in 1.12.
constexpr uint32_t kRecGroup110Size = 63;
constexpr uint32_t kRecGroupSize = 67;

// Converts "groups_g.dat", then "groups_f.dat". Prints its title and "DONE", or the failure
// message of the first file that could not be converted and returns false.
bool UpdateGroups110(const Installation& inst, RunContext& run);

// Converts one group file of the data directory through "newgroups.temp", which replaces the
// group file only once it is complete and on disk. A missing group file is nothing to convert
// (true); one that cannot be opened or read, or any failure of the copy, leaves the group file
// as it was, prints the failure message naming the file and gives false.
bool OneFile(const Installation& inst, RunContext& run, const std::string& name);

extern const Conversion kGroupsConversion;

}  // namespace upgrade
