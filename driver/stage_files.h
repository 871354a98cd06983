// Which files a stage of the version chain may change, replace or create: the list the undo
// journal backs up before a stage runs, and the list a dry run counts the journal's copies from.
//
// Usage:
//   StageFileList list = StageFiles(inst, stage.conversions, /*records_version=*/true);
//   if (!list.error.empty()) { /* a base file could not be read: the list is unknown */ }
//   for (const StageFile& f : list.files) { f.path; f.exists; f.backup; }
//
// Every conversion of the stage declares its files (Conversion::files), in the order it touches
// them; a stage that records a new version writes it into farlon.dat itself, which comes last.
// Each path appears once.
#pragma once

#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "convert/conversion.h"
#include "support/file_system_wrapper.h"

namespace upgrade {

StageFileList StageFiles(const Installation& inst, std::span<const Conversion* const> conversions,
                         bool records_version);

// The file system a stage's conversions work through once its journal keeps its files: the
// data directory may be writable by others, who may swap any name between two calls, and the
// journal puts back only the files of the list. So nothing but a listed file is created,
// written, renamed or removed, and a listed file is what the list found:
// - an open that may write, a create, an unlink, a rename, a link or a time set on a path that
//   the list does not hold fails with kChangedDuringRun (an open for reading and writing of such
//   a path, a base file or the user file read by a conversion, is let through, but nothing is
//   written through its descriptor);
// - every operation on a listed path goes through a descriptor of its directory that is checked
//   to be the directory the list found (a directory swapped for a link or another directory
//   fails, and one swapped after the check is not the one written in); a directory the list
//   found missing is missing for the whole stage, whatever stands there by now;
// - an existing listed file is opened without following a link (unless it was one when listed,
//   a lastread file kept elsewhere) and its descriptor must be the file the list found, or the
//   file this stage last made there; one that appeared or went away since fails too.
// What the guard itself renames, creates or removes among the listed names it follows.
class StageGuard final : public FileSystemWrapper {
 public:
  StageGuard(FileSystem& target, const StageFileList& list);

  int Open(const std::string& path, OpenIntent intent, int* fd) override;
  int Unlink(const std::string& path) override;
  int Rename(const std::string& from, const std::string& to) override;
  int Link(const std::string& from, const std::string& to) override;
  // Refused: no conversion sets a time.
  int SetMTime(const std::string& path, time_t mtime) override;
  int MakeDir(const std::string& path) override;
  int Close(int fd) override;
  int Write(int fd, const void* buf, size_t n, size_t* put) override;
  int WriteAt(int fd, int64_t offset, const void* buf, size_t n, size_t* put) override;
  int Truncate(int fd, int64_t size) override;
  int SetMode(int fd, unsigned mode) override;
  int SetOwner(int fd, uint32_t uid, uint32_t gid) override;
  // The guard keeps its state under a lock, and is as safe to call at once as its target.
  bool ConcurrentCalls() const override { return target().ConcurrentCalls(); }

 private:
  struct Expected {
    bool present = false;
    FileId id;
  };
  // The index of the listed file `path` names, or none.
  std::optional<size_t> Find(const std::string& path) const;
  // Opens the directory of `path`, the listed file `index`, and checks on its descriptor that it
  // is the directory the list found: 0 with `*dir_fd` open (the name is then created, opened,
  // renamed or removed through it, so that a directory swapped after the check cannot redirect
  // it), or kChangedDuringRun, or the error.
  int OpenListedDirectory(size_t index, const std::string& path, int* dir_fd);
  static std::string NameOf(const std::string& path);

  Expected ExpectedAt(size_t index);
  void SetExpected(size_t index, const Expected& expected);

  // True when `fd` was opened on a path outside the list.
  bool ReadOnly(int fd);

  const StageFileList& list_;
  std::vector<Expected> expected_;
  // Guards `expected_` and `read_only_`: a conversion works on several files at once.
  std::mutex mu_;
  std::set<int> read_only_;
};

// 0, or the failure when a base file that the stage's list read to find its files is no longer
// as the list read it (a base added, removed or changed): kChangedDuringRun naming it.
IoStatus BasesUnchanged(FileSystem& fs, const StageFileList& list);

}  // namespace upgrade
