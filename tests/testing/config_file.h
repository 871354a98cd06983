// Builds farlon.dat records for tests: a known pattern in every byte, with the header fields set.
#pragma once

#include <string>

#include "tests/testing/temp_dir.h"

namespace upgrade::testing {

constexpr size_t kConfigSize = 5282;

// Byte i holds a value derived from i (never a plausible length for the strings tested), the
// version at 0, SystemPath at 17 and DataPath at 98.
ByteVec MakeConfig(const std::string& version, const std::string& data_path = "",
                   const std::string& system_path = "");

// The version a configuration record holds: the string at offset 0, at most 8 characters; empty
// for an empty file.
std::string VersionOf(const ByteVec& config);

}  // namespace upgrade::testing
