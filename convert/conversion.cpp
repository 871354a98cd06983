#include "convert/conversion.h"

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
    }
    return;
  }
  FileInfo info;
  const int e = inst_.fs().Stat(path, &info);
  // A file that cannot be looked at is not taken for a missing one, which a restore removes.
  if (e != 0 && !PathMissing(e) && list_.error.empty()) list_.error = "UNABLE TO READ " + path;
  list_.files.push_back({path, e == 0, backup, temporary});
}

void FileList::ReplacedThroughNew(const std::string& name) {
  Replaced(inst_.DataFile(name + ".dat"));
  Temporary(inst_.DataFile(name + ".new"));
}

std::string FileList::StrUpperOf(const std::string& text) {
  return StrUpper(text);
}

void FileList::Fail(const std::string& file) {
  if (list_.error.empty()) list_.error = "UNABLE TO READ " + StrUpper(file);
}

}  // namespace upgrade
