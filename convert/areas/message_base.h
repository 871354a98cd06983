// Message base records: the 640-byte layout read up to data version 1.12 A37 (also by the scan
// and lastread conversions) and the 768-byte layout of 1.12 A39.
#pragma once

#include <cstdint>

#include "convert/conversion.h"
#include "support/record.h"

namespace upgrade {

struct RecMessageBase112 {
  static constexpr uint32_t kSize = 640;
  // Name, without extension, of the base's own files (".jlr", ".scn").
  static constexpr StrField kFileName{116, 40};
  // Directory of those files, ending with the path separator.
  static constexpr StrField kPath{157, 80};
  // The users' defaults for the two message scan settings; 2 overrides the users' own values.
  static constexpr uint32_t kDefaultScan1 = 485;
  static constexpr uint32_t kDefaultScan2 = 486;
  // int32, DOS packed date and time.
  static constexpr uint32_t kDate = 560;
};

struct RecMessageBase {
  static constexpr uint32_t kSize = 768;
  static constexpr StrField kFileName{138, 40};
  static constexpr StrField kPath{179, 80};
  static constexpr uint32_t kDefaultScan1 = 506;
  static constexpr uint32_t kDefaultScan2 = 507;
  // int32, Unix seconds.
  static constexpr uint32_t kDate = 581;
};

// Writes every record of "mbases.dat" in the new layout to "mbases.new"; true when the stage may
// go on (also when there is no "mbases.dat").
bool Update112MBase(const Installation& inst, RunContext& run);

extern const Conversion kMessageBaseConversion;

}  // namespace upgrade
