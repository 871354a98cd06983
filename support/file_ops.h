// Whole-file operations and the record file with its retry rule. Results carry the program's
// error codes (table in ErrorCode), never raw errno values.
#pragma once

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "support/console.h"
#include "support/file_system.h"
#include "support/fresh_file.h"
#include "support/io_error.h"

namespace upgrade {

// Error codes of file operations.
enum : int32_t {
  kIoOk = 0,
  kIoNotFound = 2,
  kIoNameTooLong = 3,
  kIoTooManyOpen = 4,
  kIoAccessDenied = 5,
  kIoBadHandle = 6,
  kIoShortRead = 100,
  kIoWriteError = 101,
  kIoNotOpen = 103,
  kIoNotRegular = 104,  // a FIFO, a device or a directory where a data file is expected
  kIoTooLarge = 105,    // 2 GiB or more: past the 32-bit offsets of the file formats
  kIoNoMemory = 217,
  kIoInvalid = 218,
};

// Maps an errno value to the program's error code; unknown values pass through unchanged.
int32_t ErrorCode(int err);

// The code of the last ioReset, ioRewrite, ioSeek, ioRead, ioWrite, FileErase, or of the opening
// steps of FileCopy, on the calling thread (files are converted on several threads at once). Only
// the routines of this file read it: the program's own callers take the IoStatus of the
// operations below.
extern thread_local int32_t IoCode;

// The program's error code of a failure (kIoOk for success): the errno mapped by ErrorCode, or
// kIoShortRead / kIoWriteError for a read or write that fell short.
int32_t ErrorCode(const IoStatus& status);

// File mode of the opens: the low two bits select read (0), write (1) or read and write (2);
// 64 marks the open as shared (no lock). Every caller passes kShared.
constexpr uint8_t kModeRead = 0;
constexpr uint8_t kModeWrite = 1;
constexpr uint8_t kModeReadWrite = 2;
constexpr uint8_t kModeShareFlag = 64;
constexpr uint8_t kShared = kModeReadWrite | kModeShareFlag;  // 66

// Retry rule of the record-file opens, positioning and reads: code 5 is retried.
constexpr int kRetryAttempts = 20;
constexpr uint16_t kRetryPauseMs = 100;

// Paths handed to the operations are cut to this many characters.
constexpr size_t kMaxPath = 255;

// A data file's path: `dir` followed directly by `name`, cut to kMaxPath characters.
std::string JoinPath(const std::string& dir, const std::string& name);

bool FileExist(FileSystem& fs, const std::string& path);
bool FileErase(FileSystem& fs, const std::string& path);
// Unlinks every path, several at once: the removal of a file's last name frees its blocks, and
// a file system that waits for its journal there serves other removals meanwhile. The result of
// each unlink (0 or an errno value), in the order of `paths`.
std::vector<int> UnlinkAll(FileSystem& fs, const std::vector<std::string>& paths);
// UnlinkAll on a thread of its own, while the caller goes on: the removals wait for the disk, and
// a caller that computes meanwhile need not wait with them. Results() waits for them and gives
// each result as UnlinkAll does; without a thread to spare the files are removed at once. `fs`
// must take calls from several threads (FileSystem::ConcurrentCalls) and outlive the removal.
class UnlinkLater {
 public:
  UnlinkLater(FileSystem& fs, std::vector<std::string> paths);
  ~UnlinkLater();
  UnlinkLater(const UnlinkLater&) = delete;
  UnlinkLater& operator=(const UnlinkLater&) = delete;

  const std::vector<std::string>& paths() const { return paths_; }
  const std::vector<int>& Results();

 private:
  FileSystem& fs_;
  std::vector<std::string> paths_;
  std::vector<int> results_;
  std::thread thread_;
};
// Renames in one step, replacing an existing `to` atomically. Returns the error code.
uint8_t FileRename(FileSystem& fs, const std::string& from, const std::string& to);
// Copies `from` to `to` in 32768-byte blocks and flushes the copy to disk; with `keep_time` the
// copy gets the source's modification time (to the even second below). The copy is created
// fresh (CreateFresh) with the owner, group and permission bits of the source. True when the
// whole source was copied.
bool FileCopy(FileSystem& fs, const std::string& from, const std::string& to, bool keep_time);
// Copies everything from the current position of `from` to its end into `to` at its current
// position: through CopyRange where the system can; from where that left both files, through
// Read and Write in blocks of `block` bytes (where it cannot, and to confirm the end). 0, or the
// errno value of the first failure (ENOSPC for a write that fell short).
int CopyContents(FileSystem& fs, int from, int to, size_t block);
// Renames, or copies and erases where the rename fails (another file system). 0 when moved,
// else an error code.
int32_t FileMove(FileSystem& fs, const std::string& from, const std::string& to);
void WaitMS(uint16_t ms);

// A file of fixed-size records on a file system, bound to a path before it is opened. Positions
// count whole records from 0. It closes itself when destroyed.
class RecordFile {
 public:
  explicit RecordFile(FileSystem& fs, std::string path = std::string())
      : fs_(&fs), path_(std::move(path)) {}
  ~RecordFile();
  RecordFile(const RecordFile&) = delete;
  RecordFile& operator=(const RecordFile&) = delete;

  void Assign(std::string path);
  const std::string& path() const { return path_; }
  bool is_open() const { return fd_ >= 0; }
  uint32_t record_size() const { return record_size_; }
  int fd() const { return fd_; }
  FileSystem& fs() const { return *fs_; }
  // The size the file had when it was opened (0 for a file created anew), as the open saw it.
  int64_t size_at_open() const { return size_at_open_; }

 private:
  friend IoStatus OpenRecords(RecordFile&, uint16_t, uint8_t);
  friend IoStatus CreateRecords(RecordFile&, uint16_t, const FileOwner&);
  friend IoStatus CloseRecords(RecordFile&);
  friend IoStatus OwnRecords(RecordFile&, const std::string&, Console&);

  FileSystem* fs_;
  std::string path_;
  int fd_ = -1;
  uint32_t record_size_ = 1;
  int64_t size_at_open_ = 0;
};

// The opens, the flush and the rename of a record file with the error they met. They are the
// steps inside ioReset, ioRewrite, ioSync and FileRename (same retry rule, same effect) and leave
// IoCode alone.
IoStatus OpenRecords(RecordFile& f, uint16_t record_size, uint8_t mode);
// A new file is always open for reading and writing.
IoStatus CreateRecords(RecordFile& f, uint16_t record_size, const FileOwner& owner);
IoStatus SyncRecords(RecordFile& f);
// A close can report a write that failed late (on NFS a full disk or quota: ENOSPC, EDQUOT), so
// its error names a write. Closing a file that is not open does nothing.
IoStatus CloseRecords(RecordFile& f);
IoStatus RenameFile(FileSystem& fs, const std::string& from, const std::string& to);
// Before an open record file is written where it stands: WriteUnderThisNameOnly (durable.h),
// through `temp_path`, so that the file's other names keep their content; `console` is told of a
// file that had them.
IoStatus OwnRecords(RecordFile& f, const std::string& temp_path, Console& console);

// Files this large cannot be addressed by the formats' 32-bit offsets.
constexpr int64_t kMaxDataFileBytes = int64_t{1} << 31;

// Opens the existing file with the given record size and file mode; never creates it. Only a
// regular file is opened (kNotRegularFile, code 104, for anything else, which is never waited
// for, as a FIFO would be), and only one under 2 GiB (kTooLargeFile, code 105).
bool ioReset(RecordFile& f, uint16_t record_size, uint8_t mode);
// Creates the file anew (CreateFresh: whatever held the name is removed, never written
// through), open for reading and writing whatever `mode` says, with `owner`.
bool ioRewrite(RecordFile& f, uint16_t record_size, uint8_t mode, const FileOwner& owner);
// Positions at a record number (from 0); a position behind the end is accepted.
bool ioSeek(RecordFile& f, int32_t record);
// Reads one whole record into `buf`; a partial record is left in `buf` with code 100.
bool ioRead(RecordFile& f, void* buf);
// Writes one record at the current position; a short write is code 101. Not retried.
bool ioWrite(RecordFile& f, const void* buf);
// Number of whole records in the file; -1 on error (IoCode tells).
int64_t ioRecordCount(RecordFile& f);
// Flushes the file's data to disk; a failure is never retried.
bool ioSync(RecordFile& f);
// Closes the file; false when the close reported an error (CloseRecords tells which).
bool ioClose(RecordFile& f);

}  // namespace upgrade
