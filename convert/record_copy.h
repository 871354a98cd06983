// The copy shared by the conversions that turn every whole record of a data file into a record of
// a new layout, written to a new file beside it: the base, server and event conversions leave the
// new file for the driver to put in place, the group conversion puts each of its files in place
// itself. What differs between them is data (the names, the record sizes, the words printed for
// each end of the copy) and the step that builds one new record, which sees the record's number.
#pragma once

#include <cstdint>

#include "convert/installation.h"
#include "convert/run_context.h"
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

// Prints the title (BeginCopy) and, once the copy is over, how it ended (EndCopy): kDone and
// kMissing with their words, any other result with its upper-case failure line, whose reason
// `run` keeps.
void BeginCopy(RunContext& run, const RecordCopy& copy);
CopyResult EndCopy(const Installation& inst, RunContext& run, const RecordCopy& copy,
                   const CopyOutcome& outcome);

// Prints the title, copies every whole record of the old file into the new one, each through
// `step(old_record, new_record, number)` as CopyRecords calls it (a failed copy leaves no new
// file), and prints how it ended.
template <typename Step>
CopyResult CopyConvertedRecords(const Installation& inst, RunContext& run, const RecordCopy& copy,
                                Step&& step) {
  BeginCopy(run, copy);
  return EndCopy(inst, run, copy,
                 CopyRecords(inst.fs(), inst.DataFile(copy.old_name), copy.old_size,
                             inst.DataFile(copy.new_name), copy.new_size, step));
}

// The same; true unless the copy failed (a missing old file is a success).
template <typename Step>
bool CopyConverted(const Installation& inst, RunContext& run, const RecordCopy& copy, Step&& step) {
  const CopyResult result = CopyConvertedRecords(inst, run, copy, step);
  return result == CopyResult::kDone || result == CopyResult::kMissing;
}

// The dry run of CopyConverted, for a copy with a `missing_word`: the files it would read and
// write, and its space.
void CheckConverted(DryRun& dry, const RecordCopy& copy);

// CheckConverted of one copy, in the form of a conversion's dry run.
template <const RecordCopy& kCopy>
void CheckCopy(const Installation&, DryRun& dry) {
  CheckConverted(dry, kCopy);
}

}  // namespace upgrade
