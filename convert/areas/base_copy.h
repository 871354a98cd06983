// The copy shared by the base conversions: every whole record of an old data file, converted,
// into a ".new" file beside it.
#pragma once

#include <cstdint>

#include "convert/installation.h"

namespace upgrade {

class DryRun;

struct BaseCopy {
  const char* title;
  const char* old_name;  // as named in the data directory, e.g. "mbases.dat"
  const char* new_name;
  uint32_t old_size;
  uint32_t new_size;
  // Fills `out` (cleared to zero) from `old_rec`.
  void (*convert)(const uint8_t* old_rec, uint8_t* out);
};

// Prints the title and one result: "No database found" (no old file, true), "Success" (true), or
// an upper-case failure naming the file (false). A failed copy leaves no ".new" file.
bool CopyConverted(const Installation& inst, const BaseCopy& copy);

// The dry run of CopyConverted: the files it would read and write, and its space.
void CheckConverted(DryRun& dry, const BaseCopy& copy);

// CheckConverted of one copy, in the form of a conversion's dry run.
template <const BaseCopy& kCopy>
void CheckCopy(const Installation&, DryRun& dry) {
  CheckConverted(dry, kCopy);
}

}  // namespace upgrade
