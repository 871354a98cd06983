#include "convert/conversion.h"

#include "support/strings.h"

namespace upgrade {

void FileList::Add(const std::string& path, BackupKind backup, bool temporary) {
  if (!seen_.insert(path).second) return;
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

void FileList::Fail(const std::string& file) {
  if (list_.error.empty()) list_.error = "UNABLE TO READ " + StrUpper(file);
}

}  // namespace upgrade
