/*
 * Reports the start and end of a record copy as a RecordCopy describes it, and hands the same
 * names and sizes to the dry run; the copying itself happens between BeginCopy and EndCopy, in the
 * header's template.
 */
#include "convert/record_copy.h"

#include <string>

#include "convert/dry_run.h"
#include "support/console.h"
#include "support/file_system.h"
#include "support/strings.h"

namespace upgrade {
namespace {

// The file as its failure lines name it.
std::string Shown(const Installation& inst, const RecordCopy& copy, const char* name) {
  if (!copy.names_from_paths) return StrUpper(name);
  const std::string path = inst.DataFile(name);
  // Cuts by length, which relies on the directory being a prefix of the path.
  return StrUpper(path.substr(DirectoryOf(path).size()));
}

}  // namespace

void BeginCopy(RunContext& run, const RecordCopy& copy) {
  if (copy.title != nullptr) run.Say(copy.title);
}

CopyResult EndCopy(const Installation& inst, RunContext& run, const RecordCopy& copy,
                   const CopyOutcome& outcome) {
  switch (outcome.result) {
    case CopyResult::kDone:
      if (copy.done_word != nullptr) run.SayLine(copy.done_word);
      // Counted even when no done word is printed; a second copy of the same old name replaces the
      // count instead of adding to it.
      run.Count("records of " + std::string(copy.old_name), outcome.records);
      break;
    // No Fail here, so the run keeps no failure reason, and no count is made.
    case CopyResult::kMissing:
      if (copy.missing_word != nullptr) run.SayLine(copy.missing_word);
      break;
    case CopyResult::kCannotOpen:
      run.Fail(outcome.error, copy.open_failure != nullptr
                                  ? std::string(copy.open_failure)
                                  : "UNABLE TO OPEN " + Shown(inst, copy, copy.old_name));
      break;
    case CopyResult::kCannotCreate:
      // For "event.new" named in upper case: "UNABLE TO CREATE EVENT.NEW".
      run.Fail(outcome.error, "UNABLE TO CREATE " + Shown(inst, copy, copy.new_name));
      break;
    case CopyResult::kReadError:
      run.Fail(outcome.error, "UNABLE TO READ " + Shown(inst, copy, copy.old_name));
      break;
    case CopyResult::kWriteError:
      run.Fail(outcome.error, "UNABLE TO WRITE " + Shown(inst, copy, copy.new_name));
      break;
  }
  // Returned unchanged, so that CopyConverted can still take kMissing as success.
  return outcome.result;
}

void CheckConverted(DryRun& dry, const RecordCopy& copy) {
  dry.ConvertedFile(copy.old_name, copy.old_size, copy.new_name, copy.new_size, copy.missing_word);
}

}  // namespace upgrade
