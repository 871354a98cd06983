// What a dry run (--check) learns and collects while each conversion describes what it would do:
// the files as a run would find them (after the restore of an unfinished stage's journal, and as
// the conversions before would leave them), the lines of the description, what a run would drop
// or refuse, and the free space it needs on each file system. Nothing here writes or creates a
// file, and nothing here knows a conversion's records: each conversion reads its own.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "convert/installation.h"
#include "support/console.h"
#include "support/record.h"

namespace upgrade {

// What the dry run learns about one file without changing it.
struct Look {
  std::string path;
  bool exists = false;
  bool regular = false;
  bool readable = false;  // opens for reading
  bool writable = false;  // this user may write it (looked up without opening it for writing)
  // Readable and writable: a run can open it for reading and writing, as every conversion opens
  // its files.
  bool openable = false;
  bool too_large = false;  // 2 GiB or more: a run never opens it
  uint64_t size = 0;
  int error = 0;  // why it could not be looked at or opened for reading, 0 when it could
};

std::string Count(uint64_t n, const char* one, const char* many);
std::string Records(uint64_t n);
// A size for people: "512 bytes", "1.5 KiB (1536 bytes)", "2.0 GiB (2147483648 bytes)".
std::string SizeText(uint64_t n);

// The free space a run needs on each file system: the new files of a stage exist beside the old
// ones until they replace them, and what a stage adds for good stays for the stages after it.
class SpaceNeed {
 public:
  explicit SpaceNeed(FileSystem& fs) : fs_(fs) {}
  // A file of `new_bytes` written in `dir` during the current stage; `old_bytes` is what it
  // replaces there at the stage's end (0 for a file that is added).
  void Writes(const std::string& dir, uint64_t new_bytes, uint64_t old_bytes);
  void EndStage();
  // `bytes` of old files that a run keeps in `dir` (its kept data), after the stages: they stay
  // from the stage that keeps each of them on, so every stage's peak may hold them all.
  void Keeps(const std::string& dir, uint64_t bytes);
  // Prints one line per file system on `console`; false when a run would not fit on one of them.
  bool Print(Console& console) const;
  // The bytes a run writes on every file system together: its new files and the journal's copies.
  uint64_t Written() const { return written_; }

 private:
  struct Device {
    std::string dir;  // the first directory seen on it
    uint64_t available = 0;
    int64_t growth = 0;  // what the stages so far added for good
    int64_t need = 0;
    uint64_t stage_new = 0;
    int64_t stage_delta = 0;
  };

  Device* DeviceOf(const std::string& dir);

  FileSystem& fs_;
  std::map<std::string, VolumeId> dirs_;
  std::map<VolumeId, Device> devices_;
  uint64_t written_ = 0;
};

// A base as a record of a base file names it: the name of its own files and the directory they
// lie in.
struct Base {
  std::string name;
  std::string dir;
};

// A file as the conversions so far would leave it, once one of them writes it: its size, the
// records of the conversion that wrote it, and what that conversion tells the ones after it about
// their content, by name (their bytes are not known before a run writes them).
struct Written {
  bool exists = true;
  uint64_t size = 0;
  uint64_t records = 0;
  std::map<std::string, uint64_t> told;

  std::optional<uint64_t> Told(const std::string& what) const {
    const auto found = told.find(what);
    return found == told.end() ? std::nullopt : std::optional<uint64_t>(found->second);
  }
};

class DryRun {
 public:
  // Its lines go to `console`.
  DryRun(const Installation& inst, Console& console)
      : inst_(inst), console_(&console), space_(inst.fs()) {}
  // The lines from now on go to `console` (a part whose lines are not shown); returns the one
  // before.
  Console& UseConsole(Console& console) {
    Console& before = *console_;
    console_ = &console;
    return before;
  }

  const Installation& installation() const { return inst_; }

  // A file that the journal's restore puts back from `backup` ("" : removes) before the stages.
  void Restored(const std::string& path, const std::string& backup) { restored_[path] = backup; }
  // Where the content that a run finds under `path` is now: the backup of the journal that the
  // run restores first, "" for a file that the restore removes, or the path itself.
  std::string Source(const std::string& path) const;
  Look LookAt(const std::string& path) const;
  // Its size, with nothing reported about it.
  uint64_t SizeOf(const std::string& path) const;
  bool DirectoryExists(const std::string& dir) const;

  // The file as the conversions so far would leave it, or null when none of them writes it: it is
  // then the file a run finds before its stages.
  const Written* WrittenFile(const std::string& path) const;
  // A conversion leaves `path` with `records` of `record_size` bytes, under that name from now
  // on; a conversion after it finds that file there.
  void Writes(const std::string& path, uint64_t records, uint32_t record_size);
  // What the conversion that wrote `path` (Writes) tells the ones after it: `what` is `n`.
  void Tell(const std::string& path, const std::string& what, uint64_t n);
  // `from`, written before, is renamed over `to`: `to` is that file from now on, `from` is gone.
  void Renames(const std::string& from, const std::string& to);
  // Calls `each` with every whole record of `path` as a run finds it before its stages (a file
  // that no conversion so far writes): the bytes of a file that a conversion before writes are not
  // known yet, and such a file, like a missing one, has none here.
  void ForEachRecord(const std::string& path, uint32_t size,
                     const std::function<void(ConstBytes)>& each) const;

  void Line(const std::string& text) const { console_->SayLine(text); }
  void Reads(const Look& look, uint64_t records, const std::string& what) const;
  // Each text is listed once: two files that need the same thing (the two group files their one
  // temporary file) say it once.
  void Drop(const std::string& text) {
    if (listed_.insert(text).second) drops_.push_back(text);
  }
  void Refuse(const std::string& text) {
    if (listed_.insert(text).second) refusals_.push_back(text);
  }
  // "X cannot be opened: the <conversion> would fail", with the system's reason when there is
  // one: "X cannot be opened (Permission denied): ...".
  void RefuseUnopenable(const Look& look, const std::string& conversion);
  // True when a file that a conversion starts from is there and can be opened; otherwise says
  // that there is nothing to do, or refuses the file (RefuseUnopenable).
  bool Usable(const Look& look, const std::string& conversion) {
    if (!look.exists) Line("    no " + look.path + ": nothing to do");
    if (look.exists && !look.openable) RefuseUnopenable(look, conversion);
    return look.exists && look.openable;
  }
  void DropTrailing(const Look& look, uint32_t record_size);
  // A file that a conversion creates (or empties) beside the files it reads.
  bool Creatable(const std::string& path);
  SpaceNeed& space() { return space_; }
  const SpaceNeed& space() const { return space_; }

  // A data file that a conversion reads whole and replaces by a new one: its lines, its
  // problems and its space. Returns the whole records, or -1 when the conversion would fail.
  int64_t ConvertedFile(const char* old_name, uint32_t old_size, const char* new_name,
                        uint32_t new_size, const char* missing_word);
  // The same for a file already looked at and found there and openable.
  int64_t ConvertedFile(const Look& old, uint32_t old_size, const char* new_name,
                        uint32_t new_size);

  // True when the base's directory exists; one that does not is reported, once for each base.
  bool BaseDirectoryExists(const Base& base);

  const std::vector<std::string>& drops() const { return drops_; }
  const std::vector<std::string>& refusals() const { return refusals_; }
  // The existing files this user could not write, and the directories in which a run creates
  // files that this user could not write into.
  void NoteUnwritable(const std::string& path) const { unwritable_.insert(path); }
  const std::set<std::string>& unwritable() const { return unwritable_; }

  // The passwords the stages so far would hash, each once.
  uint64_t hashes = 0;

 private:
  const Installation& inst_;
  Console* console_;
  SpaceNeed space_;
  std::map<std::string, std::string> restored_;  // path -> backup ("" : removed) of the journal
  // The files the conversions so far write, by entry (EntryOf): two spellings are one file.
  std::map<EntryId, Written> written_;
  std::vector<std::string> drops_;
  // Looking at a file that a run would refuse to open says so.
  mutable std::vector<std::string> refusals_;
  mutable std::set<std::string> told_;
  std::set<std::string> listed_;           // the drops and refusals so far
  std::vector<std::string> missing_dirs_;  // bases already reported, name and directory
  mutable std::set<std::string> unwritable_;
};

}  // namespace upgrade
