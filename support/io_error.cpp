/*
 * Turns an IoError into two texts: an upper-case line built from the action and file name, and a
 * reason built from the error number and path. The test for a missing file also lives here, shared
 * by the free function and IoError::missing.
 */
#include "support/io_error.h"

#include <cerrno>
#include <cstring>

#include "support/path_names.h"
#include "support/strings.h"

namespace upgrade {

std::string_view ActionWord(IoAction what) {
  switch (what) {
    case IoAction::kOpen:
      return "OPEN";
    case IoAction::kCreate:
      return "CREATE";
    case IoAction::kRead:
      return "READ";
    case IoAction::kWrite:
      return "WRITE";
    case IoAction::kFlush:
      return "FLUSH";
    case IoAction::kReplace:
      return "REPLACE";
    case IoAction::kMove:
      return "MOVE";
    case IoAction::kRemove:
      return "REMOVE";
    case IoAction::kCopy:
      return "COPY";
    case IoAction::kBackUp:
      return "BACK UP";
    case IoAction::kRestore:
      return "RESTORE";
    case IoAction::kLook:
      return "LOOK AT";
  }
  // Reached only by a value outside the enumerators, as each of them has a case above.
  return "USE";
}

bool IsMissingError(int error) {
  return error == ENOENT || error == ENOTDIR;
}

bool IoError::missing() const {
  return IsMissingError(error);
}

std::string FailureMessage(const IoError& e, std::string_view shown) {
  std::string name;
  if (shown.empty()) {
    // Only the last part of the path is shown: "/bbs/data/users.dat" gives "USERS.DAT".
    name = StrUpper(e.path.substr(NameStart(e.path)));
  } else {
    name = shown;
  }
  std::string line = "UNABLE TO ";
  line += ActionWord(e.what);
  line += ' ';
  line += name;
  return line;
}

std::string Reason(const IoError& e) {
  std::string why;
  // The program's own codes are tested before strerror, which has no text for them.
  if (e.error == kNotRegularFile) {
    why = "not a regular file";
  } else if (e.error == kLinksOutside) {
    why = "a symbolic link to a file outside the installation's directories";
  } else if (e.error == kChangedDuringRun) {
    why = "changed during the run";
  } else if (e.error == kTooLargeFile) {
    why = "2 GiB or more, past the 32-bit offsets of its format";
  } else if (e.error != 0) {
    why = std::strerror(e.error);
  } else if (e.what == IoAction::kRead) {
    // With error 0 the system gave no reason, so the action decides the wording.
    why = "the file ends inside a record";
  } else if (e.what == IoAction::kWrite) {
    why = "fewer bytes were written than asked";
  } else {
    why = "the operation failed";
  }
  return e.path.empty() ? why : e.path + ": " + why;
}

}  // namespace upgrade
