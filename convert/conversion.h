// A conversion as one unit: its title, the files it may change, replace or create (each with how
// the undo journal keeps its old content), what it reports for a dry run, the routine itself, and
// the file the driver puts in place once every conversion of the stage has run. A stage of the
// version chain is a list of conversions; the driver builds the journal's file list, the dry run's
// description and the replacements after the stage by walking that list.
//
// A new conversion fills in one Conversion in its own source file and is named in one row of the
// chain (driver/chain.cpp).
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "convert/installation.h"
#include "support/record.h"
#include "support/record_stream.h"

namespace upgrade {

class DryRun;

enum class BackupKind {
  // The stage replaces the file through a rename, or removes it before it creates a file of that
  // name (a temporary file left by an earlier run): a hard link keeps the old content.
  kLink,
  // The stage writes into the file itself (lastread files, the version in farlon.dat): only a
  // copy keeps the old content.
  kCopy,
};

struct StageFile {
  std::string path;
  // True when the path names an existing file now; a file that does not exist is one the stage
  // may create, and undoing the stage removes it.
  bool exists = false;
  // How to keep the old content of an existing file; meaningless when `exists` is false.
  BackupKind backup = BackupKind::kLink;
  // A name the stage only ever creates anew (".new", ".newscn", "newgroups.temp"): whatever
  // stands there is removed, never opened, when the stage creates it.
  bool temporary = false;
};

struct Conversion;

struct StageFileList {
  std::vector<StageFile> files;
  // Empty, or the upper-case message naming a base file that exists but could not be read to
  // its end (for instance "UNABLE TO READ MBASES.DAT"): the list is then incomplete.
  std::string error;
  // With an error: the conversion that needs the file, whose title the failure follows.
  const Conversion* needs = nullptr;
  // What failed, when `error` is set.
  IoError cause;
};

// Collects the files of a stage as its conversions declare them; each path once, in the order
// they are declared. Whether a file exists now is looked up here, once.
class FileList {
 public:
  explicit FileList(const Installation& inst) : inst_(inst) {}

  // A file replaced through a rename.
  void Replaced(const std::string& path) { Add(path, BackupKind::kLink); }
  // A file written into where it stands.
  void Rewritten(const std::string& path) { Add(path, BackupKind::kCopy); }
  // A temporary file: one left by an earlier run is removed when the stage creates the file anew.
  void Temporary(const std::string& path) { Add(path, BackupKind::kLink, true); }
  // The data file `name`.dat, replaced through `name`.new.
  void ReplacedThroughNew(const std::string& name);
  // Calls `each` with every record of the base file `file` of the data directory (a missing file
  // has no bases; one that cannot be read to its end makes the list incomplete).
  template <typename Each>
  void ForEachBase(const char* file, uint32_t size, Each each);

  const Installation& installation() const { return inst_; }
  bool failed() const { return !list_.error.empty(); }
  StageFileList Take() { return std::move(list_); }

 private:
  void Add(const std::string& path, BackupKind backup, bool temporary = false);
  void Fail(const std::string& file, const IoError& cause);
  static std::string StrUpperOf(const std::string& text);

  const Installation& inst_;
  StageFileList list_;
  std::set<std::string> seen_;
  // The base record whose files are being declared ("FBASES.DAT RECORD 2"), or "".
  std::string record_;
};

template <typename Each>
void FileList::ForEachBase(const char* file, uint32_t size, Each each) {
  RecordReader reader(inst_.fs(), size);
  const IoStatus open = reader.Open(inst_.DataFile(file), kModeRead | kModeShareFlag);
  if (open.missing()) return;
  if (!open.ok()) {
    Fail(file, open.error());
    return;
  }
  while (const uint8_t* rec = reader.Next()) {
    record_ = StrUpperOf(file) + " RECORD " + std::to_string(reader.records());
    each(ConstBytes(rec, size));
  }
  record_.clear();
  if (reader.failed()) Fail(file, reader.status().error());
  reader.Close();
}

struct Conversion {
  // What the conversion prints before its result word.
  const char* title;
  // Its line in the dry run's description of the stage.
  const char* check_title;
  // Declares the files the conversion may change, replace or create, beside the one it leaves
  // for the driver to put in place (below), which the stage's list takes from there; null when
  // that one is all.
  void (*files)(FileList& list);
  // Reports for the dry run what the conversion would read and write, drop or refuse.
  void (*check)(const Installation& inst, DryRun& dry);
  // The conversion; true when the stage may go on.
  bool (*run)(const Installation& inst);
  // Null, or the name (without extension) of the data file whose ".new" file the driver moves
  // over its ".dat" file once every conversion of the stage has run.
  const char* put_in_place = nullptr;
};

}  // namespace upgrade
