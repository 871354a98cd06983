/*
 * Turns the outcome of a record copy into one line of output and a flag that is true when the
 * conversion counts as successful.
 */
#include "support/copy_records.h"

#include "support/console.h"

namespace upgrade {

bool SayCopyResult(CopyResult result, std::string_view old_name, std::string_view new_name,
                   std::string_view missing_word, std::string_view open_failure) {
  switch (result) {
    case CopyResult::kDone:
      SayLine("Success");
      return true;
    // An absent old file counts as success: the caller's word is shown and true returned.
    case CopyResult::kMissing:
      SayLine(missing_word);
      return true;
    case CopyResult::kCannotOpen:
      SayLine(open_failure);
      return false;
    case CopyResult::kCannotCreate:
      SayLine("UNABLE TO CREATE " + std::string(new_name));
      return false;
    case CopyResult::kReadError:
      SayLine("UNABLE TO READ " + std::string(old_name));
      return false;
    case CopyResult::kWriteError:
      SayLine("UNABLE TO WRITE " + std::string(new_name));
      return false;
  }
  return false;
}

}  // namespace upgrade
