// The one shape of a file failure: what the program was doing, the system's error number, and the
// path. Every layer that meets a failed file operation passes an IoError upwards; the conversion
// prints it as the program's upper-case line (FailureMessage) and the driver tells the sysop the
// system's reason (Reason) once the stage has been put back.
//
// Usage:
//   IoStatus s = OpenRecords(file, 1, kShared);
//   if (s.missing()) { SayLine("No database found"); return true; }
//   if (!s.ok()) { inst.Fail(s.error()); return false; }   // "UNABLE TO OPEN USERS.DAT"
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace upgrade {

// What the program was doing; each reads as the verb of its failure line.
enum class IoAction : uint8_t {
  kOpen,     // OPEN: an existing file opened
  kCreate,   // CREATE: a new file made
  kRead,     // READ
  kWrite,    // WRITE
  kFlush,    // FLUSH: data or a directory entry forced to disk
  kReplace,  // REPLACE: a finished file renamed over the old one
  kMove,     // MOVE
  kRemove,   // REMOVE
  kCopy,     // COPY
  kBackUp,   // BACK UP: the undo journal's copy or second name of a file
  kRestore,  // RESTORE
  kLook,     // LOOK AT: the file's kind or size asked for (stat)
};

// The word of the failure line for `what`, e.g. "OPEN" or "BACK UP".
std::string_view ActionWord(IoAction what);

struct IoError {
  IoAction what = IoAction::kOpen;
  // The errno value; 0 for a read or write that fell short without an error of the system (the
  // file ended inside a record, fewer bytes written than asked).
  int error = 0;
  std::string path;

  // The path names nothing (ENOENT, or ENOTDIR for a path under a file): the one test of a missing
  // file in the program.
  bool missing() const;
};

// Not an errno value of the system: the path names no regular file but a FIFO, a device, a
// socket or a directory, which no conversion opens (a FIFO could block its open or read for ever).
constexpr int kNotRegularFile = 1 << 20;
// Not an errno value either: a symbolic link at a file the program writes in place names a file
// outside the installation's directories, which the program never writes.
constexpr int kLinksOutside = (1 << 20) + 1;
// Not an errno value either: a data file of 2 GiB or more, past the formats' 32-bit offsets. A
// real EFBIG (a write past the system's file size limit) keeps its own reason.
constexpr int kTooLargeFile = (1 << 20) + 2;

// Not an errno value either: a file, a directory or a base record of a stage is not what the
// stage's list found when it was made (a name swapped for a link or another file, a base added
// or changed): the stage touches nothing but the files it listed.
constexpr int kChangedDuringRun = (1 << 20) + 3;

// True for the errno values that say a path names nothing: ENOENT, and ENOTDIR for a path under a
// name that is a file. Every other error says only that the path could not be looked at.
bool IsMissingError(int error);

// The outcome of a file operation: success, or the error it met.
class [[nodiscard]] IoStatus {
 public:
  IoStatus() = default;
  IoStatus(IoError error) : failed_(true), error_(std::move(error)) {}  // NOLINT: implicit

  bool ok() const { return !failed_; }
  bool missing() const { return failed_ && error_.missing(); }
  // Meaningful only when !ok().
  const IoError& error() const { return error_; }

 private:
  bool failed_ = false;
  IoError error_;
};

// The program's line for a failed operation: "UNABLE TO " + the action's word + " " + the file's
// name upper-cased, e.g. "UNABLE TO OPEN USERS.DAT". `shown` names the file instead when given,
// exactly as it stands (the journal names full paths).
std::string FailureMessage(const IoError& e, std::string_view shown = {});

// The system's reason, for a sysop: "/bbs/data/theme.dat: No such file or directory".
std::string Reason(const IoError& e);

}  // namespace upgrade
