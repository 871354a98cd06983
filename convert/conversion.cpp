#include "convert/conversion.h"

#include <cerrno>

#include "support/strings.h"

namespace upgrade {

void FileList::Add(const std::string& path, BackupKind backup, bool temporary) {
  if (!seen_.insert(path).second) return;
  // A name holding a NUL byte would be cut there and name another file, even one outside the
  // installation: the stage does not start.
  if (path.find('\0') != std::string::npos) {
    if (list_.error.empty()) {
      list_.error = (record_.empty() ? std::string("A FILE") : record_) +
                    " NAMES A FILE WITH A NUL BYTE IN ITS NAME";
      std::string shown = path;
      for (size_t at = shown.find('\0'); at != std::string::npos; at = shown.find('\0', at)) {
        shown.replace(at, 1, "\\0");
      }
      list_.cause = IoError{IoAction::kLook, EINVAL, shown};
    }
    return;
  }
  FileInfo info;
  const int e = inst_.fs().Stat(path, &info);
  // A file that cannot be looked at is not taken for a missing one, which a restore removes.
  if (e != 0 && !IsMissingError(e) && list_.error.empty()) {
    list_.error = "UNABLE TO READ " + path;
    list_.cause = IoError{IoAction::kLook, e, path};
  }
  list_.files.push_back({path, e == 0, backup, temporary});
}

void FileList::ReplacedThroughNew(const std::string& name) {
  Replaced(inst_.DataFile(name + ".dat"));
  Temporary(inst_.DataFile(name + ".new"));
}

std::string FileList::StrUpperOf(const std::string& text) {
  return StrUpper(text);
}

void FileList::Fail(const std::string& file, const IoError& cause) {
  if (!list_.error.empty()) return;
  list_.error = "UNABLE TO READ " + StrUpper(file);
  list_.cause = cause;
}

}  // namespace upgrade
