/*
 * Finds which directory entry a path reaches by cutting it after its last separator, statting the
 * directory part and pairing that FileId with the remaining name. WrittenEntryOf resolves a link
 * first, then takes the same steps.
 */
#include "support/file_system.h"

#include <cerrno>

#include "support/io_error.h"
#include "support/path_names.h"

namespace upgrade {

bool CopyUnsupported(int err) {
  return err == EXDEV || err == ENOSYS || err == EOPNOTSUPP || err == EINVAL;
}

int PathPresent(FileSystem& fs, const std::string& path) {
  const int e = fs.Exists(path);
  if (e == 0) return 1;
  return IsMissingError(e) ? 0 : -1;
}

std::string DirectoryOf(const std::string& path) {
  return path.substr(0, NameStart(path));
}

int EntryOf(FileSystem& fs, const std::string& path, EntryId* id) {
  const std::string dir = DirectoryOf(path);
  *id = {FileId(), path};
  FileInfo info;
  const int e = fs.Stat(DirectoryName(dir), &info);
  if (e != 0) return IsMissingError(e) ? 0 : e;
  if (info.is_directory) *id = {info.id, path.substr(dir.size())};
  return 0;
}

int WrittenEntryOf(FileSystem& fs, const std::string& path, EntryId* id) {
  std::string target;
  if (const int e = fs.LinkTarget(path, &target); e != 0) {
    *id = {FileId(), path};
    // A path that names nothing yet becomes its own target, so a file still to be created gets an
    // entry too.
    if (!IsMissingError(e)) return e;
    target = path;
  }
  return EntryOf(fs, target, id);
}

std::string DirectoryName(const std::string& dir) {
  return dir.empty() ? "." : dir;
}

}  // namespace upgrade
