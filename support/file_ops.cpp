#include "support/file_ops.h"

#include <errno.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "support/durable.h"
#include "support/file_system.h"
#include "support/platform/process.h"

namespace upgrade {

thread_local int32_t IoCode = 0;

int32_t ErrorCode(int err) {
  switch (err) {
    case 0:
      return kIoOk;
    case ENOENT:
      return kIoNotFound;
    case ENAMETOOLONG:
      return kIoNameTooLong;
    case EMFILE:
    case ENFILE:
      return kIoTooManyOpen;
    case EACCES:
    case EEXIST:
    case EISDIR:
    case EROFS:
    case ENOTEMPTY:
      return kIoAccessDenied;
    case EBADF:
      return kIoBadHandle;
    case EIO:
    case EINTR:
    case ENOSPC:
    case EPIPE:
    case EAGAIN:
      return kIoWriteError;
    case ENOMEM:
    case EFAULT:
      return kIoNoMemory;
    case EINVAL:
      return kIoInvalid;
    case kNotRegularFile:
      return kIoNotRegular;
    case kTooLargeFile:
      return kIoTooLarge;
    default:
      return err;
  }
}

int32_t ErrorCode(const IoStatus& status) {
  if (status.ok()) return kIoOk;
  const IoError& e = status.error();
  if (e.error != 0) return ErrorCode(e.error);
  return e.what == IoAction::kRead ? kIoShortRead : kIoWriteError;
}

std::string JoinPath(const std::string& dir, const std::string& name) {
  std::string path = dir + name;
  if (path.size() > kMaxPath) path.resize(kMaxPath);
  return path;
}

void WaitMS(uint16_t ms) {
  if (ms == 0) return;
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

namespace {

// The retry rule: `op` is repeated while `denied` says its result is an access denied, at most
// kRetryAttempts times with a pause after each; the last result is the outcome.
template <typename Op, typename Denied>
auto Retried(Op op, Denied denied) {
  decltype(op()) result{};
  for (int attempt = 0; attempt < kRetryAttempts; ++attempt) {
    result = op();
    if (!denied(result)) break;
    WaitMS(kRetryPauseMs);
  }
  return result;
}

// Runs `op`, which returns an error code, under the retry rule and leaves its code in IoCode.
template <typename Op>
bool WithRetries(Op op) {
  IoCode = Retried(op, [](int32_t code) { return code == kIoAccessDenied; });
  return IoCode == kIoOk;
}

// The same for an operation that returns an errno value, which is returned.
template <typename Op>
int WithRetriesErrno(Op op) {
  return Retried(op, [](int err) { return ErrorCode(err) == kIoAccessDenied; });
}

Intent GuardedIntent(uint8_t mode) {
  switch (mode & 3) {
    case kModeRead:
      return Intent::kGuardedRead;
    case kModeWrite:
      return Intent::kGuardedWrite;
    default:
      return Intent::kGuardedReadWrite;
  }
}

// Opens an existing data file without ever waiting: a device, FIFO or socket seen at the name is
// never opened (an open can act on a device), the guarded open keeps the open of one that takes its
// place meanwhile from blocking until a writer comes, and what was opened is looked at before
// anything is read. `opened`, when given, receives what was
// opened.
int OpenDataFile(FileSystem& fs, const std::string& path, uint8_t mode, int* fd,
                 FileInfo* opened = nullptr) {
  FileInfo seen;
  // A name that cannot be looked at, or a directory, is left to the open, which says why.
  if (fs.Stat(path, &seen) == 0 && !seen.is_regular && !seen.is_directory) {
    return kNotRegularFile;
  }
  if (int e = fs.Open(path, GuardedIntent(mode), fd)) return e;
  FileInfo info;
  int err = fs.StatFd(*fd, &info);
  if (err == 0 && !info.is_regular) err = kNotRegularFile;
  if (err == 0 && info.size >= kMaxDataFileBytes) err = kTooLargeFile;
  if (err != 0) {
    fs.Close(*fd);
    *fd = -1;
  } else if (opened != nullptr) {
    *opened = info;
  }
  return err;
}

constexpr size_t kCopyBlock = 32768;

// The modification time that a DOS packed local date-time keeps: the even second below.
time_t ToEvenLocalSecond(time_t t) {
  struct tm local;
  if (!LocalTime(t, &local)) return t;
  local.tm_sec &= ~1;
  local.tm_isdst = -1;
  time_t even = mktime(&local);
  return even == static_cast<time_t>(-1) ? t : even;
}

}  // namespace

bool FileExist(FileSystem& fs, const std::string& path) {
  if (path.empty()) return false;
  return fs.Exists(path) == 0;
}

bool FileErase(FileSystem& fs, const std::string& path) {
  IoCode = ErrorCode(fs.Unlink(path));
  return IoCode == kIoOk;
}

std::vector<int> UnlinkAll(FileSystem& fs, const std::vector<std::string>& paths) {
  // Removals wait for the disk rather than the processor: as many threads as help a busy disk,
  // and none for a few files.
  constexpr size_t kMaxThreads = 8;
  constexpr size_t kPathsPerThread = 16;
  std::vector<int> results(paths.size(), 0);
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i = next++; i < paths.size(); i = next++) results[i] = fs.Unlink(paths[i]);
  };
  const size_t helpers = std::min(kMaxThreads, paths.size() / kPathsPerThread);
  std::vector<std::thread> threads;
  threads.reserve(helpers);
  for (size_t t = 1; t < helpers; ++t) {
    try {
      threads.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // the threads there are do the rest
    }
  }
  work();
  for (std::thread& t : threads) t.join();
  return results;
}

UnlinkLater::UnlinkLater(FileSystem& fs, std::vector<std::string> paths)
    : fs_(fs), paths_(std::move(paths)) {
  try {
    thread_ = std::thread([this] { results_ = UnlinkAll(fs_, paths_); });
  } catch (const std::system_error&) {
    results_ = UnlinkAll(fs_, paths_);
  }
}

UnlinkLater::~UnlinkLater() {
  Results();
}

const std::vector<int>& UnlinkLater::Results() {
  if (thread_.joinable()) thread_.join();
  return results_;
}

IoStatus RenameFile(FileSystem& fs, const std::string& from, const std::string& to) {
  if (int err = fs.Rename(from, to)) return IoError{IoAction::kReplace, err, to};
  return {};
}

uint8_t FileRename(FileSystem& fs, const std::string& from, const std::string& to) {
  return static_cast<uint8_t>(ErrorCode(RenameFile(fs, from, to)));
}

int CopyContents(FileSystem& fs, int from, int to, size_t block) {
  // The formats' files stay under 2 GiB: one call normally copies a whole file.
  constexpr size_t kCopyChunk = size_t{1} << 30;
  for (;;) {
    size_t copied = 0;
    const int err = fs.CopyRange(from, to, kCopyChunk, &copied);
    if (err != 0 && !CopyUnsupported(err)) return err;
    if (err != 0 || copied < kCopyChunk) break;
  }
  // Where the system's copy ended, a read confirms the end: some file systems have ended such a
  // copy early without an error, and a backup must hold the whole file.
  std::vector<char> buffer(block);
  for (;;) {
    size_t got = 0;
    if (const int err = fs.Read(from, buffer.data(), buffer.size(), &got); err != 0) return err;
    if (got == 0) return 0;
    size_t put = 0;
    if (const int err = fs.Write(to, buffer.data(), got, &put); err != 0) return err;
    if (put != got) return ENOSPC;
  }
}

bool FileCopy(FileSystem& fs, const std::string& from, const std::string& to, bool keep_time) {
  int src = -1;
  FileInfo info;
  IoCode = ErrorCode(OpenDataFile(fs, from, kShared, &src, &info));
  if (IoCode != kIoOk) return false;
  int dst = -1;
  IoCode = ErrorCode(CreateFresh(fs, to, OwnerOf(info), &dst));
  if (IoCode != kIoOk) {
    fs.Close(src);
    return false;
  }
  bool ok = CopyContents(fs, src, dst, kCopyBlock) == 0;
  // The source may be erased next (FileMove): the copy has to be on disk first.
  if (ok && fs.Sync(dst) != 0) ok = false;
  if (fs.Close(dst) != 0) ok = false;
  fs.Close(src);
  if (ok && keep_time) fs.SetMTime(to, ToEvenLocalSecond(info.mtime));
  return ok;
}

int32_t FileMove(FileSystem& fs, const std::string& from, const std::string& to) {
  std::string old_path = from.size() > kMaxPath ? from.substr(0, kMaxPath) : from;
  std::string new_path = to.size() > kMaxPath ? to.substr(0, kMaxPath) : to;
  if (FileRename(fs, old_path, new_path) == kIoOk) return kIoOk;
  if (FileCopy(fs, old_path, new_path, true)) {
    FileErase(fs, old_path);
    return kIoOk;
  }
  // Both files opened but the copy broke off: still a failure.
  return IoCode != kIoOk ? IoCode : kIoWriteError;
}

RecordFile::~RecordFile() {
  if (fd_ >= 0) fs_->Close(fd_);
}

void RecordFile::Assign(std::string path) {
  path_ = std::move(path);
}

IoStatus OpenRecords(RecordFile& f, uint16_t record_size, uint8_t mode) {
  if (f.is_open()) ioClose(f);
  FileInfo opened;
  const int err =
      WithRetriesErrno([&] { return OpenDataFile(f.fs(), f.path_, mode, &f.fd_, &opened); });
  if (err != 0) f.fd_ = -1;
  f.size_at_open_ = err == 0 ? opened.size : 0;
  f.record_size_ = record_size == 0 ? 1 : record_size;
  if (err != 0) return IoError{IoAction::kOpen, err, f.path_};
  return {};
}

IoStatus CreateRecords(RecordFile& f, uint16_t record_size, const FileOwner& owner) {
  if (f.is_open()) ioClose(f);
  const int err = WithRetriesErrno([&] { return CreateFresh(f.fs(), f.path_, owner, &f.fd_); });
  if (err != 0) f.fd_ = -1;
  f.size_at_open_ = 0;
  f.record_size_ = record_size == 0 ? 1 : record_size;
  if (err != 0) return IoError{IoAction::kCreate, err, f.path_};
  return {};
}

IoStatus OwnRecords(RecordFile& f, const std::string& temp_path, Console& console) {
  if (!f.is_open()) return IoError{IoAction::kWrite, EBADF, f.path_};
  return WriteUnderThisNameOnly(f.fs(), f.path_, temp_path, &f.fd_, console);
}

bool ioReset(RecordFile& f, uint16_t record_size, uint8_t mode) {
  IoCode = ErrorCode(OpenRecords(f, record_size, mode));
  return IoCode == kIoOk;
}

bool ioRewrite(RecordFile& f, uint16_t record_size, uint8_t /*mode*/, const FileOwner& owner) {
  IoCode = ErrorCode(CreateRecords(f, record_size, owner));
  return IoCode == kIoOk;
}

bool ioSeek(RecordFile& f, int32_t record) {
  if (!f.is_open()) {
    IoCode = kIoNotOpen;
    return false;
  }
  if (record < 0) {
    IoCode = kIoInvalid;
    return false;
  }
  int64_t offset = static_cast<int64_t>(record) * f.record_size();
  return WithRetries([&] { return ErrorCode(f.fs().Seek(f.fd(), offset)); });
}

bool ioRead(RecordFile& f, void* buf) {
  if (!f.is_open()) {
    IoCode = kIoNotOpen;
    return false;
  }
  return WithRetries([&] {
    size_t got = 0;
    int32_t code = ErrorCode(f.fs().Read(f.fd(), buf, f.record_size(), &got));
    if (code == kIoOk && got != f.record_size()) code = kIoShortRead;
    return code;
  });
}

bool ioWrite(RecordFile& f, const void* buf) {
  if (!f.is_open()) {
    IoCode = kIoNotOpen;
    return false;
  }
  size_t put = 0;
  IoCode = ErrorCode(f.fs().Write(f.fd(), buf, f.record_size(), &put));
  if (IoCode == kIoOk && put != f.record_size()) IoCode = kIoWriteError;
  return IoCode == kIoOk;
}

int64_t ioRecordCount(RecordFile& f) {
  if (!f.is_open()) {
    IoCode = kIoNotOpen;
    return -1;
  }
  int64_t size = 0;
  IoCode = ErrorCode(f.fs().Size(f.fd(), &size));
  return IoCode == kIoOk ? size / f.record_size() : -1;
}

IoStatus SyncRecords(RecordFile& f) {
  if (!f.is_open()) return IoError{IoAction::kFlush, EBADF, f.path()};
  if (int err = f.fs().Sync(f.fd())) return IoError{IoAction::kFlush, err, f.path()};
  return {};
}

bool ioSync(RecordFile& f) {
  if (!f.is_open()) {
    IoCode = kIoNotOpen;
    return false;
  }
  IoCode = ErrorCode(SyncRecords(f));
  return IoCode == kIoOk;
}

IoStatus CloseRecords(RecordFile& f) {
  if (!f.is_open()) return {};
  const int err = f.fs_->Close(f.fd_);
  f.fd_ = -1;
  if (err != 0) return IoError{IoAction::kWrite, err, f.path_};
  return {};
}

bool ioClose(RecordFile& f) {
  return CloseRecords(f).ok();
}

}  // namespace upgrade
