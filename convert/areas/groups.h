// Group files: every group record gets a leading index, its number in its file.
#pragma once

#include <cstdint>
#include <string>

namespace upgrade {

// A group record: 63 bytes in 1.10, 67 bytes with the leading index in 1.12.
constexpr uint32_t kRecGroup110Size = 63;
constexpr uint32_t kRecGroupSize = 67;

// Converts "groups_g.dat", then "groups_f.dat". Prints its title and "DONE".
void UpdateGroups110();

// Converts one group file of the data directory through "newgroups.temp", which replaces the
// group file only once it is complete and on disk. A missing or unreadable group file, or any
// failure of the copy, leaves the group file as it was.
void OneFile(const std::string& name);

}  // namespace upgrade
