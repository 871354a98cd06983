// Which files each stage of the version chain may change, replace or create: the list the undo
// journal backs up before a stage runs, and the list a dry run can show to the sysop.
//
// Usage:
//   StageFileList list = StageFiles("1.12 A19", /*password_mode=*/false);
//   if (!list.error.empty()) { /* a base file could not be read: the list is unknown */ }
//   for (const StageFile& f : list.files) { f.path; f.exists; f.backup; }
//
// `entry` is the stage's entry version as stored in farlon.dat ("1.10 A11", "1.12 A3",
// "1.12 A19", "1.12 A37", "1.12 A39"); `password_mode` selects the run of the word PASSWORD on
// data at "1.12 A40" (then `entry` is not looked at). Any other version gives an empty list.
//
// The per-base files (lastread, scan, file-list index) are found by reading the base files
// ("mbases.dat", "fbases.dat") in the layout they have at that stage, so the data directory of
// the configuration header must be loaded first (LoadHeader). Paths are the ones the
// conversions open: data files under DataPath, message-base files under each base's Path,
// "farlon.dat" (and its temporary "farlon.tmp") in the current directory. Each path appears
// once, in the order the stage touches the files.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace upgrade {

enum class BackupKind {
  // The stage replaces the file through a rename: a hard link keeps the old content.
  kLink,
  // The stage writes into the file itself (lastread files, indexes written over an old one,
  // temporary files left by an earlier run, the version in farlon.dat): only a copy keeps the
  // old content.
  kCopy,
};

struct StageFile {
  std::string path;
  // True when the path names an existing file now; a file that does not exist is one the stage
  // may create, and undoing the stage removes it.
  bool exists = false;
  // How to keep the old content of an existing file; meaningless when `exists` is false.
  BackupKind backup = BackupKind::kLink;
};

struct StageFileList {
  std::vector<StageFile> files;
  // Empty, or the upper-case message naming a base file that exists but could not be read to
  // its end (for instance "UNABLE TO READ MBASES.DAT"): the list is then incomplete.
  std::string error;
};

StageFileList StageFiles(std::string_view entry, bool password_mode);

}  // namespace upgrade
