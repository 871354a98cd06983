// The copy shared by the conversions that turn every whole record of a data file into a record of
// a new layout, written to a new file beside it: the base, server and event conversions leave the
// new file for the driver to put in place, the group conversion puts each of its files in place
// itself. What differs between them is data: the names, the record sizes, the step that builds
// one new record, and the words printed for each end of the copy.
#pragma once

#include <cstdint>

#include "convert/installation.h"
#include "support/copy_records.h"

namespace upgrade {

class DryRun;

struct RecordCopy {
  // Printed before the copy; null for a copy under a title that its conversion prints itself.
  const char* title = nullptr;
  const char* old_name = nullptr;  // as named in the data directory, e.g. "mbases.dat"
  const char* new_name = nullptr;
  uint32_t old_size = 0;
  uint32_t new_size = 0;
  // Fills `out` (cleared to zero) from `old_rec`, the record `number` of the old file, counting
  // from 1.
  void (*convert)(const Installation& inst, const uint8_t* old_rec, uint8_t* out,
                  uint64_t number) = nullptr;
  // The line after a complete copy; null: none, the conversion goes on and ends its own line.
  const char* done_word = "Success";
  // The line when the old file does not exist, which is nothing to convert; null: none.
  const char* missing_word = nullptr;
  // The line when the old file exists but cannot be opened; null: "UNABLE TO OPEN" and the old
  // file's name.
  const char* open_failure = nullptr;
  // How the failure lines name a file: false, by `old_name` or `new_name` in upper case; true, by
  // the last part of the path that failed (which takes in the end of a DataPath that has no
  // trailing separator).
  bool names_from_paths = false;
};

// Prints the title, copies every whole record of the old file into the new one (see
// CopyRecords: a failed copy leaves no new file), and prints how it ended: kDone and kMissing
// with their words, any other result with its upper-case failure line, whose reason the
// installation keeps.
CopyResult CopyConvertedRecords(const Installation& inst, const RecordCopy& copy);

// The same; true unless the copy failed (a missing old file is a success).
bool CopyConverted(const Installation& inst, const RecordCopy& copy);

// The dry run of CopyConverted: the files it would read and write, and its space.
void CheckConverted(DryRun& dry, const RecordCopy& copy);

// CheckConverted of one copy, in the form of a conversion's dry run.
template <const RecordCopy& kCopy>
void CheckCopy(const Installation&, DryRun& dry) {
  CheckConverted(dry, kCopy);
}

}  // namespace upgrade
