// File-list indexes: beside every file base's list ".dir", an index ".dfx" holding one 64-bit
// key per list record, the CRC-64 of the file name in upper case.
#pragma once

#include <cstdint>
#include <string_view>

#include "convert/conversion.h"

namespace upgrade {

// A file-list record (".dir"): 121 bytes, the file name a length-prefixed string at offset 0.
constexpr uint32_t kFileListRecordSize = 121;
// The most characters a name of a list record can hold; a longer length byte is cut to this.
constexpr uint32_t kFileListNameCap = 120;
// An index record (".dfx"): the 64-bit key of one list record.
constexpr uint32_t kFileIndexKeySize = 8;

// The index key of a file name.
int64_t FileNameKey(std::string_view name);

// Builds the ".dfx" file of every file base named by "fbases.dat". Prints its title and "DONE",
// or a failure message naming the file and returns false when a file that exists cannot be
// read or an index cannot be written.
bool UpdateFileIndex110(const Installation& inst, RunContext& run);

extern const Conversion kFileIndexConversion;

}  // namespace upgrade
