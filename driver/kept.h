// The old data kept until the sysop lets it go: `upgrade --undo` returns to it, `upgrade
// --forget` removes it.
//
// A run keeps, in the directory "upgrade.kept" of the data directory, every file of the
// installation as it was before the run first changed it, and lists there ("upgrade.kept/list")
// the files the runs created. The kept files are the undo journal's own backups, which a stage
// that commits leaves in "upgrade.kept" under a second name in place of removing them: a file
// replaced through a rename is kept as the old file itself, a file written where it stands (a
// lastread file, farlon.dat) or one on another file system as the journal's copy, with its owner,
// group, mode and modification time. A file is kept once, before its first change; a later run
// adds what it changes first and never replaces what is kept.
//
// Keeping is part of each stage's transaction: before the stage, the stage's journal also lists
// the kept list and the names the stage may keep its files under, so that a stage put back takes
// its additions to the kept data back with it; once its files are in place, and before its new
// version is recorded, the stage links its backups into "upgrade.kept" and writes the new list.
//
// The list records the version the installation had before the first kept run, when that run
// kept it, and for each file what the runs left it as (size, modification time and the CRC-64 of
// its content): an undo goes ahead only over files that are still as the runs left them.
//
// The data directory may be writable by others: "upgrade.kept" and its list are used only while
// they are a directory and a regular file of the running user or root that no one else may
// write, looked at on their open descriptors, and a kept file only while it is the regular file
// of "upgrade.kept" that the list names (its device and inode, owner, group and mode; a copy also
// its content). A list that names anything but files of the installation is refused.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "convert/conversion.h"
#include "driver/chain.h"
#include "driver/journal.h"

namespace upgrade {

constexpr const char* kKeptDir = "upgrade.kept";
constexpr const char* kKeptListName = "list";

// The kept directory of the data directory, with its separator: DataDir() + "upgrade.kept/".
std::string KeptDirectory(const Installation& inst);
std::string KeptListPath(const Installation& inst);

// What a file is (or was left as) on disk: whether it exists, and if so its size, modification
// time and the CRC-64 of its content.
struct FileState {
  bool exists = false;
  int64_t size = 0;
  int64_t mtime = 0;
  long mtime_nsec = 0;
  uint64_t digest = 0;
  bool operator==(const FileState&) const = default;
};

struct KeptEntry {
  std::string path;
  // A file the runs created: an undo removes it. Otherwise one kept as `name` in the kept
  // directory, which an undo puts back.
  bool created = false;
  std::string name;
  bool copied = false;  // a copy of the file, not the old file itself
  FileId kept;          // the kept file, its owner, group and permission bits, and its size
  uint32_t uid = 0;
  uint32_t gid = 0;
  unsigned mode = 0;
  int64_t size = 0;
  uint64_t digest = 0;  // of a copy's content
  // The directory the file lies in, when it was kept or created.
  bool in_directory = false;
  FileId directory;
  // What the runs left it as.
  FileState left;
};

struct KeptList {
  std::string version;  // the installation's version before the first kept run
  std::string time;     // when that run kept it, UTC, ISO 8601
  std::vector<KeptEntry> files;

  const KeptEntry* Find(const std::string& path) const;
  // The bytes the kept files hold.
  uint64_t Bytes() const;
};

enum class KeptRead {
  kNone,        // nothing is kept
  kOk,          // `*list` holds the list, every entry of it a file of the installation
  kUnusable,    // `*why` says why the kept data cannot be used: it is none of this program's
  kUnreadable,  // `*why` says what could not be looked at or read, with the system's reason
};
// `*leftover`, when given, is set when the kept directory is there without a list: what a stage
// put back, or an undo or a forget cut short after its commit, left.
KeptRead ReadKept(const Installation& inst, KeptList* list, std::string* why,
                  bool* leftover = nullptr);

// Empty when every kept file is the file the list names, else why not. `*interrupted` is set
// (and the answer empty) when a stop cut the reading of a copy short.
std::string KeptFilesProblem(const Installation& inst, const KeptList& list,
                             bool* interrupted = nullptr);

// The files of the list that are no longer as the runs left them (the board ran and wrote to
// them), in the order of the list. `*interrupted` as above.
std::vector<std::string> ChangedSinceKept(const Installation& inst, const KeptList& list,
                                          bool* interrupted = nullptr);

// What a stage that kept its files and recorded its version left farlon.dat as, written into the
// list: after the recorded version (Keeper::Recorded), and by the next run for a stage whose
// journal is still there. Nothing for a journal of a stage that kept nothing.
IoStatus RecordConfigState(FileSystem& fs, const Installation& inst, const Journal& journal);

// After the journal of a stage was restored from: where the stage was the first to keep data (the
// journal found no list), the kept directory it made goes with everything in it, which the
// journal, made before the directory, does not know of.
void AfterRollBack(const Installation& inst, const Journal& journal, Console& console);

// Removes the kept directory left without a list. What cannot be removed is named on standard
// error.
void RemoveKeptLeftovers(const Installation& inst, Console& console);

// What a run from the stored version on would keep that is not kept yet: the files that exist
// now among those its stages may change (temporary names aside, which hold nothing of the
// installation's).
struct KeepNeed {
  uint64_t files = 0;
  uint64_t bytes = 0;
};
KeepNeed WhatARunKeeps(const Installation& inst, const Chain& chain, bool password_mode);

// Keeps the files of each stage of a run.
class Keeper {
 public:
  explicit Keeper(const Installation& inst) : inst_(inst) {}

  // Before the stage's journal: removes what a stage put back left in the kept directory, and
  // gives each existing file of the stage that is not kept yet the name it would be kept under.
  // `*journal_files` gets those names followed by the list, for the journal to keep after the
  // stage's files. The error names what failed; `*why` says why kept data that is there cannot be
  // used (the run refuses to start, nothing changed).
  IoStatus Prepare(const std::vector<StageFile>& stage_files, std::vector<StageFile>* journal_files,
                   std::string* why);
  // After the stage's files are in place and on disk, before its version is recorded: links the
  // backups of the files it changed first into the kept directory (made fresh where there is
  // none), lists the files it created and what it left each file of the list as, and writes the
  // list. `fs` is the file system past the stage's guard.
  IoStatus Keep(FileSystem& fs, const Journal& journal, std::string_view entry);
  // After the stage's version is recorded: what it left farlon.dat as, in the list.
  IoStatus Recorded(FileSystem& fs);

 private:
  // Makes the kept directory where there is none (`*made`), or checks the one there is this
  // program's; once (`*ready`).
  IoStatus MakeKeptDirectory(FileSystem& fs, bool* ready, bool* made) const;

  const Installation& inst_;
  KeptList list_;
  bool had_list_ = false;
  // The name each file of the stage would be kept under, by its path (and by the path of the
  // file a symbolic link names, as the journal keeps it).
  std::map<std::string, std::string> names_;
};

enum class UndoOutcome {
  kDone,         // the installation is as before the first kept run; the kept data is gone
  kFailed,       // an operation failed: everything was put back as before the undo
  kInterrupted,  // a stop came: the same
  kStuck,        // what was done could not all be put back: the journal stays for the next run
};
// Puts the kept data back as one transaction through the undo journal. The list's files are
// checked before (ChangedSinceKept, KeptFilesProblem); `*error` names what failed.
UndoOutcome UndoKept(const Installation& inst, const KeptList& list, Console& console,
                     IoError* error);

// The end of an undo whose commit (the list's removal) is on disk, and of a forget: the kept
// files and the directory removed. Also what a run does with the journal of such an undo.
IoStatus RemoveKeptDirectory(const Installation& inst);

// Removes the kept data: the list first (from then on nothing is kept), then the kept files and
// the directory.
IoStatus ForgetKept(const Installation& inst);

// "kept data from version 1.10 A11 (12.5 MiB, kept 2026-12-21T11:30:00Z) in /bbs/data/upgrade.kept"
std::string KeptDescription(const Installation& inst, const KeptList& list);

}  // namespace upgrade
