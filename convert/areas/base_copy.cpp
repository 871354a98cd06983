/*
 * Runs a base conversion described by a BaseCopy: the real run streams records through its convert
 * function and prints the outcome, while the dry run passes the same names and sizes to DryRun.
 */
#include "convert/areas/base_copy.h"

#include <string>

#include "convert/conversion.h"
#include "convert/dry_run.h"
#include "support/console.h"
#include "support/copy_records.h"
#include "support/strings.h"

namespace upgrade {

bool CopyConverted(const Installation& inst, const BaseCopy& copy) {
  Say(copy.title);
  const std::string old_upper = StrUpper(copy.old_name);
  const CopyOutcome result = CopyRecords(
      inst.fs(), inst.DataFile(copy.old_name), copy.old_size, inst.DataFile(copy.new_name),
      copy.new_size,
      [&](const uint8_t* old_rec, uint8_t* out, uint64_t) { copy.convert(old_rec, out); });
  // Failures name the file in upper case: "mbases.dat" gives "UNABLE TO OPEN MBASES.DAT".
  return SayCopyResult(inst, result, old_upper, StrUpper(copy.new_name), "No database found",
                       "UNABLE TO OPEN " + old_upper);
}

void CheckConverted(DryRun& dry, const BaseCopy& copy) {
  dry.ConvertedFile(copy.old_name, copy.old_size, copy.new_name, copy.new_size,
                    "No database found");
}

}  // namespace upgrade
