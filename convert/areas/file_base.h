// File base records: the 495-byte layout read up to data version 1.12 A37 (also by the scan and
// file-list index conversions) and the 640-byte layout of 1.12 A39. A file base keeps its files
// in the data directory.
#pragma once

#include <cstdint>

#include "convert/conversion.h"
#include "support/record.h"

namespace upgrade {

struct RecFileBase112 {
  static constexpr uint32_t kSize = 495;
  // Name, without extension, of the base's files (".dir", ".dfx", ".scn").
  static constexpr StrField kFileName{104, 40};
  // The users' default for the file scan setting; as a default, 2 counts as 1.
  static constexpr uint32_t kDefaultScan = 454;
  // int32, DOS packed date and time.
  static constexpr uint32_t kDate = 459;
};

struct RecFileBase {
  static constexpr uint32_t kSize = 640;
  static constexpr StrField kFileName{124, 40};
  static constexpr uint32_t kDefaultScan = 505;
  // int32, Unix seconds.
  static constexpr uint32_t kDate = 510;
};

// Writes every record of "fbases.dat" in the new layout to "fbases.new"; true when the stage may
// go on (also when there is no "fbases.dat").
bool Update112FBase(const Installation& inst, RunContext& run);

extern const Conversion kFileBaseConversion;

}  // namespace upgrade
