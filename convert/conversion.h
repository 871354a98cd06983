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
#include <map>
#include <set>
#include <string>
#include <vector>

#include "convert/installation.h"
#include "convert/run_context.h"
#include "support/keyed_digest.h"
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
  // The file the path named when the list was made (a symbolic link followed), when `exists`.
  FileId id{};
  // The directory that holds the entry (EntryOf), as the list found it; unknown when it was not
  // found.
  FileId dir{};
  // The entry was a symbolic link (a lastread file kept elsewhere): opened through it.
  bool link = false;
};

// A base file of the data directory as the list read it: the conversions must meet the same
// records, or the files they declared are not the files they touch.
struct ListedBaseFile {
  std::string path;
  uint32_t record_size = 1;
  bool exists = false;
  KeyedDigest::Mac digest{};
};

// The key of the digests of ListedBaseFile: they need no secret, only to differ for any two
// contents, which HMAC-SHA-256 gives under any key.
constexpr KeyedDigest::Key kBaseFileKey{};

struct Conversion;

struct StageFileList {
  // Each file once, by what it is: two spellings of one entry ("/bbs/msgs/a.scn", "msgs//a.scn")
  // or of one file written in place (two links to one lastread file) are one file, listed under
  // the spelling declared first.
  std::vector<StageFile> files;
  // Every spelling declared, with the index in `files` of the file it names.
  std::map<std::string, size_t> spelled;
  // The base files read to find the files, each once.
  std::vector<ListedBaseFile> bases;
  // Empty, or the upper-case message naming a base file that exists but could not be read to
  // its end (for instance "UNABLE TO READ MBASES.DAT"): the list is then incomplete.
  std::string error;
  // With an error: the conversion that needs the file, whose title the failure follows.
  const Conversion* needs = nullptr;
  // What failed, when `error` is set.
  IoError cause;
};

// Collects the files of a stage as its conversions declare them; each file once, in the order
// they are declared. Whether a file exists now, and which file a spelling names, is looked up
// here, once.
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
  void Listed(const std::string& path, uint32_t size, bool exists, KeyedDigest* digest);
  static std::string StrUpperOf(const std::string& text);

  const Installation& inst_;
  StageFileList list_;
  // The entries listed so far (EntryOf; for a file written in place, WrittenEntryOf).
  std::map<EntryId, size_t> entries_;
  // The base record whose files are being declared ("FBASES.DAT RECORD 2"), or "".
  std::string record_;
};

template <typename Each>
void FileList::ForEachBase(const char* file, uint32_t size, Each each) {
  RecordReader reader(inst_.fs(), size);
  const std::string path = inst_.DataFile(file);
  const IoStatus open = reader.Open(path, kModeRead | kModeShareFlag);
  if (open.missing()) {
    Listed(path, size, false, nullptr);
    return;
  }
  if (!open.ok()) {
    Fail(file, open.error());
    return;
  }
  KeyedDigest digest(kBaseFileKey);
  reader.Tap(&digest);
  while (const uint8_t* rec = reader.Next()) {
    record_ = StrUpperOf(file) + " RECORD " + std::to_string(reader.records());
    each(ConstBytes(rec, size));
  }
  record_.clear();
  if (reader.failed()) Fail(file, reader.status().error());
  reader.Close();
  if (!reader.failed()) Listed(path, size, true, &digest);
}

// The base file `listed` names (path and record size) read again as the list reads it: whether
// it exists, and the digest of its whole records.
IoStatus ReadBaseFileAgain(FileSystem& fs, const ListedBaseFile& listed, ListedBaseFile* now);

// The data file `name`.dat and the file `name`.new that a conversion writes to replace it.
struct ReplacedFile {
  std::string dat;
  std::string replacement;
};
ReplacedFile ThroughNew(const Installation& inst, const std::string& name);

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
  // The conversion; true when the stage may go on. Its lines, its failure and what it leaves for
  // the conversions after it go to `run`.
  bool (*run)(const Installation& inst, RunContext& run);
  // Null, or the name (without extension) of the data file whose ".new" file the driver moves
  // over its ".dat" file once every conversion of the stage has run.
  const char* put_in_place = nullptr;
};

}  // namespace upgrade
