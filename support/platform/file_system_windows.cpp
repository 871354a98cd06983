// The file system of support/platform/file_system.h through the Windows API (Windows 10 or later).
//
// Every file is opened with read, write and delete sharing, as the board's own programs open
// theirs: a file another program holds without sharing gives a sharing or lock violation, which
// is reported as EACCES, the access denied that the retry rule waits out. Paths are UTF-8 in the
// program and UTF-16 at the API, made absolute as Windows reads them (GetFullPathNameW: '/' and
// '\\' alike, "..", a trailing dot dropped) and given the "\\?\" prefix, so that no length limit
// applies and no name (CON, NUL) is taken for a device. Handles
// are ints into a table of the system's handles. The operations on a directory opened by OpenDir
// are relative to the directory's handle (NtCreateFile with a root directory), so a name reached
// through it lies in that directory whatever its path names by then.
// clang-format off
#include <windows.h>
#include <winternl.h>
#include <aclapi.h>
// clang-format on

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>
#include <vector>

#include "support/platform/file_system.h"
#include "support/platform/windows_text.h"

namespace upgrade {
namespace {

// The errno value of a Windows error code.
int ErrnoOf(DWORD error) {
  switch (error) {
    case ERROR_SUCCESS:
      return 0;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_BAD_PATHNAME:
      return ENOENT;
    // Another program holds the file without sharing it, or a range of it locked: the board is
    // using it. Reported as the access denied that the retry rule waits out.
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_ACCESS_DENIED:
    case ERROR_DELETE_PENDING:
      return EACCES;
    case ERROR_WRITE_PROTECT:
      return EROFS;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_TOO_MANY_OPEN_FILES:
      return EMFILE;
    case ERROR_INVALID_HANDLE:
      return EBADF;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_NOT_SAME_DEVICE:
      return EXDEV;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_PARAMETER:
    case ERROR_NEGATIVE_SEEK:
      return EINVAL;
    case ERROR_NOT_SUPPORTED:
    case ERROR_INVALID_FUNCTION:
    case ERROR_CALL_NOT_IMPLEMENTED:
      return ENOSYS;
    case ERROR_CANT_RESOLVE_FILENAME:
    case ERROR_CANT_ACCESS_FILE:
      return ELOOP;
    default:
      return EIO;
  }
}

int LastErrno() {
  return ErrnoOf(GetLastError());
}

int ErrnoOfStatus(NTSTATUS status) {
  // The kinds of entry a plain name was not meant to be, which the Windows error codes lose.
  constexpr NTSTATUS kFileIsADirectory = static_cast<NTSTATUS>(0xC00000BAL);
  constexpr NTSTATUS kNotADirectory = static_cast<NTSTATUS>(0xC0000103L);
  if (status == kFileIsADirectory) return EISDIR;
  if (status == kNotADirectory) return ENOTDIR;
  return ErrnoOf(RtlNtStatusToDosError(status));
}

// Why a call on the entry at `name` was denied: a directory where a file was meant is no access
// problem to wait out, as on POSIX systems.
int DeniedOrDirectory(const std::wstring& name, int e) {
  if (e != EACCES) return e;
  const DWORD attributes = GetFileAttributesW(name.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0
             ? EISDIR
             : e;
}

// A path holding a NUL byte would be cut there by the system call and name another file.
bool CutByNul(std::string_view path) {
  return path.find('\0') != std::string_view::npos;
}

// A name the *At operations take: one step inside the directory, never out of it, and no
// alternate data stream ("name:stream") of a file.
bool PlainName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of("/\\:") == std::string_view::npos && !CutByNul(name);
}

// The system's spelling of `path`: absolute, "\\?\" in front ("\\?\UNC\" for a share), so that
// the API takes it as it stands, at any length. "" is the current directory.
int SystemPath(const std::string& path, std::wstring* out) {
  if (CutByNul(path)) return EINVAL;
  std::wstring wide;
  if (!ToWide(path.empty() ? std::string_view(".") : std::string_view(path), &wide)) return EILSEQ;
  if (wide.starts_with(L"\\\\?\\")) {
    *out = wide;
    return 0;
  }
  DWORD n = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (n == 0) return LastErrno();
  std::wstring full(n, L'\0');
  n = GetFullPathNameW(wide.c_str(), n, full.data(), nullptr);
  if (n == 0 || n >= full.size()) return n == 0 ? LastErrno() : EIO;
  full.resize(n);
  if (full.starts_with(L"\\\\.\\")) {
    *out = full;  // a device path stays as it is
  } else if (full.starts_with(L"\\\\")) {
    *out = L"\\\\?\\UNC\\" + full.substr(2);
  } else {
    *out = L"\\\\?\\" + full;
  }
  return 0;
}

// A name in a directory, as a system path.
std::wstring Joined(const std::wstring& dir, const std::wstring& name) {
  return dir.ends_with(L'\\') ? dir + name : dir + L'\\' + name;
}

// The directory of a system path, with its separator.
std::wstring ParentOf(const std::wstring& path) {
  const size_t at = path.find_last_of(L'\\');
  return at == std::wstring::npos ? path : path.substr(0, at + 1);
}

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// 100-nanosecond ticks since 1601-01-01; the Unix epoch is 11644473600 seconds later.
constexpr int64_t kEpochSeconds = 11644473600LL;
constexpr uint64_t kTicksPerSecond = 10000000;

uint64_t TicksOf(const FILETIME& ft) {
  return uint64_t{ft.dwHighDateTime} << 32 | ft.dwLowDateTime;
}

time_t TimeOf(const FILETIME& ft) {
  return static_cast<time_t>(static_cast<int64_t>(TicksOf(ft) / kTicksPerSecond) - kEpochSeconds);
}

// The nanoseconds of a time, to the 100 nanoseconds that NTFS keeps.
long NanosecondsOf(const FILETIME& ft) {
  return static_cast<long>(TicksOf(ft) % kTicksPerSecond * 100);
}

FILETIME FileTimeOf(time_t t, long nsec) {
  const uint64_t ticks =
      static_cast<uint64_t>((static_cast<int64_t>(t) + kEpochSeconds)) * kTicksPerSecond +
      static_cast<uint64_t>(nsec / 100);
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(ticks);
  ft.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  return ft;
}

// What a handle has open, but for the volume (the id's volume is left 0): attributes, times,
// size, names and the file index, which the system tells from the file itself. The volume's serial
// number is the costly part (Wine asks its mount manager, in another process, at each call):
// WindowsFileSystem::Info adds it, looked up once per directory.
int InfoWithoutVolume(HANDLE h, FileInfo* info) {
  FILE_BASIC_INFO basic;
  FILE_STANDARD_INFO standard;
  if (!GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic) ||
      !GetFileInformationByHandleEx(h, FileStandardInfo, &standard, sizeof standard)) {
    // Not a file of a file system (a console, a pipe): no identity, no regular file.
    const DWORD type = GetFileType(h);
    if (type == FILE_TYPE_DISK || type == FILE_TYPE_UNKNOWN) return LastErrno();
    *info = FileInfo{};
    return 0;
  }
  struct {
    LARGE_INTEGER IndexNumber;
  } internal{};
  constexpr auto kFileInternalInformation = static_cast<FILE_INFORMATION_CLASS>(6);
  IO_STATUS_BLOCK io{};
  if (const NTSTATUS status =
          NtQueryInformationFile(h, &io, &internal, sizeof internal, kFileInternalInformation);
      status < 0) {
    return ErrnoOf(RtlNtStatusToDosError(status));
  }
  const bool directory = (basic.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  const bool reparse = (basic.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  info->is_directory = directory && !reparse;
  info->is_regular = !directory && !reparse && GetFileType(h) == FILE_TYPE_DISK;
  info->size = standard.EndOfFile.QuadPart;
  FILETIME written;
  written.dwLowDateTime = static_cast<DWORD>(basic.LastWriteTime.QuadPart);
  written.dwHighDateTime =
      static_cast<DWORD>(static_cast<uint64_t>(basic.LastWriteTime.QuadPart) >> 32);
  info->mtime = TimeOf(written);
  info->mtime_nsec = NanosecondsOf(written);
  // Windows has no permission bits: a read-only file is one no one may write.
  const bool read_only = (basic.FileAttributes & FILE_ATTRIBUTE_READONLY) != 0 && !directory;
  info->mode = directory ? 0755u : (read_only ? 0444u : 0644u);
  info->uid = 0;
  info->gid = 0;
  info->id = FileId(VolumeId(), static_cast<uint64_t>(internal.IndexNumber.QuadPart));
  info->links = standard.NumberOfLinks;
  return 0;
}

// The serial number of the volume of the file open on `h`; 0 when the system does not tell.
DWORD SerialOf(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION fi;
  return GetFileInformationByHandle(h, &fi) ? fi.dwVolumeSerialNumber : 0;
}

// The access and creation of an intent.
struct OpenSpec {
  DWORD access = 0;
  DWORD disposition = OPEN_EXISTING;
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS;  // so that a directory at the name opens too
  bool no_follow = false;
};

OpenSpec SpecOf(OpenIntent intent) {
  OpenSpec s;
  switch (intent.intent) {
    case Intent::kRead:
    case Intent::kGuardedRead:
      s.access = GENERIC_READ;
      break;
    case Intent::kReadWrite:
    case Intent::kGuardedReadWrite:
      s.access = GENERIC_READ | GENERIC_WRITE;
      break;
    case Intent::kGuardedWrite:
      s.access = GENERIC_WRITE | FILE_READ_ATTRIBUTES;
      break;
    case Intent::kCreate:
      // Anything at the name, a link included, makes the create fail: the name is never
      // followed to a file elsewhere.
      s.access = GENERIC_READ | GENERIC_WRITE;
      s.disposition = CREATE_NEW;
      s.flags = FILE_ATTRIBUTE_NORMAL;
      s.no_follow = true;
      break;
    case Intent::kEntry:
      s.access = FILE_READ_ATTRIBUTES;
      s.no_follow = true;
      break;
  }
  if (!intent.follow_links) s.no_follow = true;
  if (s.no_follow) s.flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  return s;
}

// Whether the file open on `h` is known by the last name of `name` (case aside, as Windows
// compares names). Windows opens its own links as themselves where asked (reparse points), but
// Wine follows the symbolic links of the system it runs on, for every open, removal and rename,
// and shows them to no program: there a name that leads to a file of another name is such a link,
// which is told by the name the system knows the file by. A system that does not say is taken at
// its word.
bool KnownByName(HANDLE h, std::wstring_view name) {
  std::wstring known(MAX_PATH, L'\0');
  DWORD n = GetFinalPathNameByHandleW(h, known.data(), static_cast<DWORD>(known.size()),
                                      FILE_NAME_NORMALIZED | VOLUME_NAME_NONE);
  if (n >= known.size()) {
    known.resize(n + 1);
    n = GetFinalPathNameByHandleW(h, known.data(), static_cast<DWORD>(known.size()),
                                  FILE_NAME_NORMALIZED | VOLUME_NAME_NONE);
  }
  if (n == 0 || n >= known.size()) return true;
  known.resize(n);
  auto last = [](std::wstring_view path) {
    const size_t at = path.find_last_of(L"\\/");
    return at == std::wstring_view::npos ? path : path.substr(at + 1);
  };
  const std::wstring_view a = last(known);
  const std::wstring_view b = last(name);
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                              static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// Marks the file open on `h` (with DELETE access) to be removed once closed.
int Dispose(HANDLE h) {
  FILE_DISPOSITION_INFO gone;
  gone.DeleteFile = TRUE;
  return SetFileInformationByHandle(h, FileDispositionInfo, &gone, sizeof gone) ? 0 : LastErrno();
}

bool IsReparsePoint(HANDLE h) {
  FILE_ATTRIBUTE_TAG_INFO tag;
  return GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag) &&
         (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// The current position of a handle, and a move to another.
bool Position(HANDLE h, int64_t* at) {
  LARGE_INTEGER zero{};
  LARGE_INTEGER pos;
  if (!SetFilePointerEx(h, zero, &pos, FILE_CURRENT)) return false;
  *at = pos.QuadPart;
  return true;
}

bool MoveTo(HANDLE h, int64_t at) {
  LARGE_INTEGER pos;
  pos.QuadPart = at;
  return SetFilePointerEx(h, pos, nullptr, FILE_BEGIN) != 0;
}

// The largest piece one ReadFile or WriteFile moves.
constexpr size_t kPiece = 1u << 30;

// What the table keeps of an open handle.
struct Slot {
  HANDLE handle = INVALID_HANDLE_VALUE;
  std::wstring path;  // the system's path it was opened by, for the flush of its file system
  bool written = false;
};

class WindowsFileSystem final : public FileSystem {
 public:
  // Handles 0, 1 and 2 are never given out: no file handle is mistaken for a standard stream.
  WindowsFileSystem() : slots_(3) {}

  bool ConcurrentCalls() const override { return true; }

  int Open(const std::string& path, OpenIntent intent, int* fd) override {
    std::wstring name;
    if (const int e = SystemPath(path, &name); e != 0) return e;
    const OpenSpec s = SpecOf(intent);
    HANDLE h =
        CreateFileW(name.c_str(), s.access, kShareAll, nullptr, s.disposition, s.flags, nullptr);
    if (h == INVALID_HANDLE_VALUE) return OpenFailure(name, intent);
    return Opened(h, std::move(name), intent, fd);
  }

  int Close(int fd) override {
    Slot slot;
    {
      std::lock_guard lock(mutex_);
      if (fd < 0 || static_cast<size_t>(fd) >= slots_.size() ||
          slots_[static_cast<size_t>(fd)].handle == INVALID_HANDLE_VALUE) {
        return EBADF;
      }
      slot = std::move(slots_[static_cast<size_t>(fd)]);
      slots_[static_cast<size_t>(fd)] = Slot{};
      free_.push_back(fd);
      if (slot.written) unflushed_.insert(slot.path);
    }
    return CloseHandle(slot.handle) ? 0 : LastErrno();
  }

  int Read(int fd, void* buf, size_t n, size_t* got) override {
    *got = 0;
    HANDLE h = HandleOf(fd);
    if (h == INVALID_HANDLE_VALUE) return EBADF;
    return ReadFrom(h, nullptr, buf, n, got);
  }

  int Write(int fd, const void* buf, size_t n, size_t* put) override {
    *put = 0;
    HANDLE h = HandleOf(fd, /*writes=*/true);
    if (h == INVALID_HANDLE_VALUE) return EBADF;
    return WriteTo(h, nullptr, buf, n, put);
  }

  int ReadAt(int fd, int64_t offset, void* buf, size_t n, size_t* got) override {
    *got = 0;
    HANDLE h = HandleOf(fd);
    if (h == INVALID_HANDLE_VALUE) return EBADF;
    // A read at an offset moves a synchronous handle's position; the position is kept.
    int64_t at = 0;
    if (!Position(h, &at)) return LastErrno();
    const int e = ReadFrom(h, &offset, buf, n, got);
    if (!MoveTo(h, at) && e == 0) return LastErrno();
    return e;
  }

  int WriteAt(int fd, int64_t offset, const void* buf, size_t n, size_t* put) override {
    *put = 0;
    HANDLE h = HandleOf(fd, /*writes=*/true);
    if (h == INVALID_HANDLE_VALUE) return EBADF;
    int64_t at = 0;
    if (!Position(h, &at)) return LastErrno();
    const int e = WriteTo(h, &offset, buf, n, put);
    if (!MoveTo(h, at) && e == 0) return LastErrno();
    return e;
  }

  // Windows copies whole files only (CopyFile2); the caller reads and writes.
  int CopyRange(int, int, size_t, size_t* copied) override {
    *copied = 0;
    return ENOSYS;
  }

  int Seek(int fd, int64_t offset) override {
    HANDLE h = HandleOf(fd);
    if (h == INVALID_HANDLE_VALUE) return EBADF;
    if (offset < 0) return EINVAL;
    return MoveTo(h, offset) ? 0 : LastErrno();
  }

  int Tell(int fd, int64_t* offset) override {
    HANDLE h = HandleOf(fd);
    if (h == INVALID_HANDLE_VALUE) return EBADF;
    return Position(h, offset) ? 0 : LastErrno();
  }

  int Size(int fd, int64_t* size) override {
    HANDLE h = HandleOf(fd);
    if (h == INVALID_HANDLE_VALUE) return EBADF;
    LARGE_INTEGER s;
    if (!GetFileSizeEx(h, &s)) return LastErrno();
    *size = s.QuadPart;
    return 0;
  }

  int Truncate(int fd, int64_t size) override {
    HANDLE h = HandleOf(fd, /*writes=*/true);
    if (h == INVALID_HANDLE_VALUE) return EBADF;
    if (size < 0) return EINVAL;
    FILE_END_OF_FILE_INFO end;
    end.EndOfFile.QuadPart = size;
    return SetFileInformationByHandle(h, FileEndOfFileInfo, &end, sizeof end) ? 0 : LastErrno();
  }

  int Sync(int fd) override {
    HANDLE h = HandleOf(fd);
    if (h == INVALID_HANDLE_VALUE) return EBADF;
    if (!FlushFileBuffers(h)) return LastErrno();
    std::lock_guard lock(mutex_);
    slots_[static_cast<size_t>(fd)].written = false;
    return 0;
  }

  // The permission bits come down to the read-only attribute: set when no one may write.
  int SetMode(int fd, unsigned mode) override {
    HANDLE h = HandleOf(fd, /*writes=*/true);
    if (h == INVALID_HANDLE_VALUE) return EBADF;
    FILE_BASIC_INFO basic;
    if (!GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic)) return LastErrno();
    // A directory's read-only attribute means nothing to Windows itself (shells take it as a
    // mark of a customised folder): a directory's mode is left as it is.
    if ((basic.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return 0;
    DWORD attributes = basic.FileAttributes & ~DWORD{FILE_ATTRIBUTE_READONLY};
    if ((mode & 0222) == 0) attributes |= FILE_ATTRIBUTE_READONLY;
    if (attributes == basic.FileAttributes) return 0;
    if (attributes == 0) attributes = FILE_ATTRIBUTE_NORMAL;
    FILE_BASIC_INFO changed{};
    changed.FileAttributes = attributes;  // the zero times stay as they are
    return SetFileInformationByHandle(h, FileBasicInfo, &changed, sizeof changed) ? 0 : LastErrno();
  }

  // Windows files have no POSIX owner: a replacement takes the replaced file's security
  // descriptor where it is put in place (Rename).
  int SetOwner(int fd, uint32_t, uint32_t) override {
    return HandleOf(fd) == INVALID_HANDLE_VALUE ? EBADF : 0;
  }

  int StatFd(int fd, FileInfo* info) override {
    HANDLE h = HandleOf(fd);
    if (h == INVALID_HANDLE_VALUE) return EBADF;
    return Info(h, PathOf(fd), info);
  }

  int Exists(const std::string& path) override {
    std::wstring name;
    if (const int e = SystemPath(path, &name); e != 0) return e;
    return GetFileAttributesW(name.c_str()) != INVALID_FILE_ATTRIBUTES ? 0 : LastErrno();
  }

  int Stat(const std::string& path, FileInfo* info) override {
    std::wstring name;
    if (const int e = SystemPath(path, &name); e != 0) return e;
    HANDLE h = CreateFileW(name.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return LastErrno();
    const int e = Info(h, name, info);
    CloseHandle(h);
    return e;
  }

  int LinkTarget(const std::string& path, std::string* target) override {
    std::wstring name;
    if (const int e = SystemPath(path, &name); e != 0) return e;
    const DWORD attributes = GetFileAttributesW(name.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return LastErrno();
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
      *target = path;
      return 0;
    }
    HANDLE h = CreateFileW(name.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return LastErrno();
    std::wstring final(32768, L'\0');
    const DWORD n = GetFinalPathNameByHandleW(h, final.data(), static_cast<DWORD>(final.size()),
                                              FILE_NAME_NORMALIZED);
    const int e = n == 0 || n >= final.size() ? LastErrno() : 0;
    CloseHandle(h);
    if (e != 0) return e;
    final.resize(n);
    if (final.starts_with(L"\\\\?\\UNC\\")) {
      final = L"\\\\" + final.substr(8);
    } else if (final.starts_with(L"\\\\?\\")) {
      final = final.substr(4);
    }
    *target = ToUtf8(final);
    return 0;
  }

  int Unlink(const std::string& path) override {
    std::wstring name;
    if (const int e = SystemPath(path, &name); e != 0) return e;
    // The entry itself, a link as a link; never the file a link of the system under Wine leads
    // to, which is refused (KnownByName).
    HANDLE h = CreateFileW(name.c_str(), DELETE | FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return DeniedOrDirectory(name, LastErrno());
    const int e = KnownByName(h, name) ? Dispose(h) : ELOOP;
    CloseHandle(h);
    if (e != 0) return e;
    Forget(name);
    return 0;
  }

  int Rename(const std::string& from, const std::string& to) override {
    std::wstring a;
    std::wstring b;
    if (const int e = SystemPath(from, &a); e != 0) return e;
    if (const int e = SystemPath(to, &b); e != 0) return e;
    return Replace(a, b);
  }

  int Link(const std::string& from, const std::string& to) override {
    std::wstring a;
    std::wstring b;
    if (const int e = SystemPath(from, &a); e != 0) return e;
    if (const int e = SystemPath(to, &b); e != 0) return e;
    if (!CreateHardLinkW(b.c_str(), a.c_str(), nullptr)) return LastErrno();
    Changed(b);
    return 0;
  }

  int SetMTime(const std::string& path, time_t mtime, long nsec) override {
    std::wstring name;
    if (const int e = SystemPath(path, &name); e != 0) return e;
    if (nsec < 0 || nsec >= 1000000000) return EINVAL;
    HANDLE h = CreateFileW(name.c_str(), FILE_WRITE_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return LastErrno();
    // The access time becomes the current time, as a copy tool would leave it.
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    const FILETIME written = FileTimeOf(mtime, nsec);
    const int e = SetFileTime(h, nullptr, &now, &written) ? 0 : LastErrno();
    CloseHandle(h);
    if (e == 0) Changed(name);
    return e;
  }

  int SyncDir(const std::string& dir) override {
    std::wstring name;
    if (const int e = SystemPath(dir, &name); e != 0) return e;
    return FlushDirectory(name);
  }

  int MakeDir(const std::string& path) override {
    std::wstring name;
    if (const int e = SystemPath(path, &name); e != 0) return e;
    if (!CreateDirectoryW(name.c_str(), nullptr)) return LastErrno();
    Changed(name);
    return 0;
  }

  int RemoveDir(const std::string& path) override {
    std::wstring name;
    if (const int e = SystemPath(path, &name); e != 0) return e;
    if (!RemoveDirectoryW(name.c_str())) return LastErrno();
    Forget(name);
    return 0;
  }

  int Space(const std::string& path, SpaceInfo* info) override {
    std::wstring name;
    if (const int e = SystemPath(path, &name); e != 0) return e;
    FileInfo entry;
    HANDLE h = CreateFileW(name.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return LastErrno();
    int e = Info(h, name, &entry);
    DWORD volume_flags = 0;
    if (e == 0 && !GetVolumeInformationByHandleW(h, nullptr, 0, nullptr, nullptr, &volume_flags,
                                                 nullptr, 0)) {
      volume_flags = 0;  // a file system that does not say is taken as writable
    }
    CloseHandle(h);
    if (e != 0) return e;
    // The free space of the directory (the path itself when it is one).
    const std::wstring dir = entry.is_directory ? name : ParentOf(name);
    ULARGE_INTEGER available;
    if (!GetDiskFreeSpaceExW(dir.c_str(), &available, nullptr, nullptr)) return LastErrno();
    info->volume = entry.id.volume();
    info->available = available.QuadPart;
    info->read_only = (volume_flags & FILE_READ_ONLY_VOLUME) != 0;
    // Whether this process may add entries to the directory, or write the file: asked of the
    // system by an open for that access alone.
    const DWORD access = entry.is_directory ? FILE_ADD_FILE : FILE_WRITE_DATA;
    HANDLE probe = CreateFileW(name.c_str(), access, kShareAll, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    info->writable = !info->read_only && probe != INVALID_HANDLE_VALUE;
    if (probe != INVALID_HANDLE_VALUE) CloseHandle(probe);
    return 0;
  }

  // Windows has no flush of a whole file system for a process without the administrator's
  // rights: each file written on it since its last flush, and each directory changed there, is
  // flushed on its own.
  int SyncFileSystem(const std::string& dir) override {
    FileInfo here;
    if (const int e = Stat(dir, &here); e != 0) return e;
    std::set<std::wstring> files;
    std::set<std::wstring> dirs;
    int first = 0;
    {
      std::lock_guard lock(mutex_);
      files.swap(unflushed_);
      dirs.swap(changed_dirs_);
      // Files still open, written since their last flush.
      for (Slot& slot : slots_) {
        if (!slot.written || !OnVolume(slot.path, here.id.volume())) continue;
        if (!FlushFileBuffers(slot.handle) && first == 0) first = LastErrno();
        slot.written = false;
      }
    }
    std::set<std::wstring> elsewhere_files;
    std::set<std::wstring> elsewhere_dirs;
    for (const std::wstring& f : files) {
      if (!OnVolume(f, here.id.volume())) {
        elsewhere_files.insert(f);
        continue;
      }
      const int e = FlushFile(f);
      if (first == 0 && e != 0) first = e;
    }
    for (const std::wstring& d : dirs) {
      if (!OnVolume(d, here.id.volume())) {
        elsewhere_dirs.insert(d);
        continue;
      }
      const int e = FlushDirectory(d);
      if (first == 0 && e != 0) first = e;
    }
    std::lock_guard lock(mutex_);
    unflushed_.merge(elsewhere_files);
    changed_dirs_.merge(elsewhere_dirs);
    return first;
  }

  int ListDir(const std::string& dir, std::vector<std::string>* names) override {
    names->clear();
    std::wstring name;
    if (const int e = SystemPath(dir, &name); e != 0) return e;
    if (!name.ends_with(L'\\')) name += L'\\';
    name += L'*';
    WIN32_FIND_DATAW found;
    HANDLE find = FindFirstFileExW(name.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch,
                                   nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (find == INVALID_HANDLE_VALUE) {
      const DWORD error = GetLastError();
      return error == ERROR_FILE_NOT_FOUND ? 0 : ErrnoOf(error);
    }
    int e = 0;
    do {
      const std::wstring_view entry = found.cFileName;
      if (entry != L"." && entry != L"..") names->push_back(ToUtf8(entry));
    } while (FindNextFileW(find, &found));
    if (GetLastError() != ERROR_NO_MORE_FILES) e = LastErrno();
    FindClose(find);
    return e;
  }

  int OpenDir(const std::string& dir, int* fd) override {
    std::wstring name;
    if (const int e = SystemPath(dir, &name); e != 0) return e;
    HANDLE h = CreateFileW(name.c_str(), FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES,
                           kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return LastErrno();
    FileInfo info;
    if (const int e = Info(h, name, &info); e != 0 || !info.is_directory) {
      CloseHandle(h);
      return e != 0 ? e : ENOTDIR;
    }
    return Opened(h, std::move(name), Intent::kRead, fd);
  }

  int OpenAt(int dir_fd, const std::string& name, OpenIntent intent, int* fd) override {
    if (!PlainName(name)) return EINVAL;
    HANDLE dir = HandleOf(dir_fd);
    if (dir == INVALID_HANDLE_VALUE) return EBADF;
    std::wstring wide;
    if (!ToWide(name, &wide)) return EILSEQ;
    const OpenSpec s = SpecOf(intent);
    ULONG options = FILE_SYNCHRONOUS_IO_NONALERT;
    if (s.no_follow) options |= FILE_OPEN_REPARSE_POINT;
    if (intent.intent == Intent::kCreate) options |= FILE_NON_DIRECTORY_FILE;
    HANDLE h = INVALID_HANDLE_VALUE;
    const NTSTATUS status =
        CreateAt(dir, wide, s.access | SYNCHRONIZE | FILE_READ_ATTRIBUTES,
                 s.disposition == CREATE_NEW ? FILE_CREATE : FILE_OPEN, options, &h);
    if (status < 0) return ErrnoOfStatus(status);
    return Opened(h, Joined(PathOf(dir_fd), wide), intent, fd);
  }

  int UnlinkAt(int dir_fd, const std::string& name) override {
    if (!PlainName(name)) return EINVAL;
    HANDLE dir = HandleOf(dir_fd);
    if (dir == INVALID_HANDLE_VALUE) return EBADF;
    std::wstring wide;
    if (!ToWide(name, &wide)) return EILSEQ;
    HANDLE h = INVALID_HANDLE_VALUE;
    const NTSTATUS status = CreateAt(
        dir, wide, DELETE | SYNCHRONIZE | FILE_READ_ATTRIBUTES, FILE_OPEN,
        FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_REPARSE_POINT | FILE_NON_DIRECTORY_FILE, &h);
    if (status < 0) return ErrnoOfStatus(status);
    const int e = KnownByName(h, wide) ? Dispose(h) : ELOOP;
    CloseHandle(h);
    if (e == 0) Forget(Joined(PathOf(dir_fd), wide));
    return e;
  }

  int RenameAt(int from_dir, const std::string& from, int to_dir, const std::string& to) override {
    if (!PlainName(from) || !PlainName(to)) return EINVAL;
    HANDLE a = HandleOf(from_dir);
    HANDLE b = HandleOf(to_dir);
    if (a == INVALID_HANDLE_VALUE || b == INVALID_HANDLE_VALUE) return EBADF;
    std::wstring from_name;
    std::wstring to_name;
    if (!ToWide(from, &from_name) || !ToWide(to, &to_name)) return EILSEQ;
    HANDLE h = INVALID_HANDLE_VALUE;
    constexpr ULONG kOptions = FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_REPARSE_POINT;
    const NTSTATUS status =
        CreateAt(a, from_name, DELETE | SYNCHRONIZE | kKeepAccess, FILE_OPEN, kOptions, &h);
    if (status < 0) return ErrnoOfStatus(status);
    if (!KnownByName(h, from_name)) {
      CloseHandle(h);
      return ELOOP;  // a link of the system under Wine: the file it leads to is never moved
    }
    // A file replaced takes its attributes and security along (Keep).
    HANDLE old = INVALID_HANDLE_VALUE;
    int e = 0;
    if (CreateAt(b, to_name, READ_CONTROL | FILE_READ_ATTRIBUTES | SYNCHRONIZE, FILE_OPEN,
                 kOptions | FILE_NON_DIRECTORY_FILE, &old) >= 0) {
      e = Keep(old, h);
      CloseHandle(old);
    }
    if (e == 0) e = RenameTo(h, b, to_name);
    if (e == EINVAL || e == ENOSYS) {
      // A system that takes no root directory for the new name is given the target directory's
      // path as the handle names it now.
      std::wstring final(32768, L'\0');
      const DWORD n = GetFinalPathNameByHandleW(b, final.data(), static_cast<DWORD>(final.size()),
                                                FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
      // "\\?\C:\dir" as the native call spells it: "\??\C:\dir".
      e = n < 4 || n >= final.size()
              ? (n == 0 ? LastErrno() : EIO)
              : RenameTo(h, nullptr, Joined(L"\\??\\" + final.substr(4, n - 4), to_name));
    }
    CloseHandle(h);
    if (e == 0) Moved(Joined(PathOf(from_dir), from_name), Joined(PathOf(to_dir), to_name));
    return e;
  }

  // The lock is an open of the directory for adding entries that shares reading and deleting but
  // not writing: a second such open, by any process, fails with a sharing violation, while the
  // program's other opens of the directory, which ask to read it, go on. The system closes the
  // handle, and so drops the lock, when the process ends.
  int LockDir(const std::string& dir, int* fd) override {
    std::wstring name;
    if (const int e = SystemPath(dir, &name); e != 0) return e;
    HANDLE h = CreateFileW(name.c_str(), FILE_ADD_FILE | FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      const DWORD error = GetLastError();
      return error == ERROR_SHARING_VIOLATION ? EWOULDBLOCK : ErrnoOf(error);
    }
    return Opened(h, std::move(name), Intent::kRead, fd);
  }

 private:
  // Opens `name` in the directory `dir` through the native call, which takes a directory handle
  // as the root of a relative name.
  static NTSTATUS CreateAt(HANDLE dir, const std::wstring& name, ACCESS_MASK access,
                           ULONG disposition, ULONG options, HANDLE* h) {
    UNICODE_STRING us;
    us.Buffer = const_cast<PWSTR>(name.c_str());
    us.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
    us.MaximumLength = us.Length;
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &us, OBJ_CASE_INSENSITIVE, dir, nullptr);
    IO_STATUS_BLOCK io{};
    return NtCreateFile(h, access, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL, kShareAll,
                        disposition, options, nullptr, 0);
  }

  // Renames the file open on `h` to `name` in the directory open on `dir` (or to the full native
  // path `name` when `dir` is null), replacing what is there.
  static int RenameTo(HANDLE h, HANDLE dir, const std::wstring& name) {
    const size_t bytes = name.size() * sizeof(wchar_t);
    std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + bytes);
    auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    rename->ReplaceIfExists = TRUE;
    rename->RootDirectory = dir;
    rename->FileNameLength = static_cast<DWORD>(bytes);
    std::memcpy(rename->FileName, name.data(), bytes);
    return SetFileInformationByHandle(h, FileRenameInfo, rename, static_cast<DWORD>(buffer.size()))
               ? 0
               : LastErrno();
  }

  // Why CreateFileW could not open `name`: a directory where a file is to be written or created
  // is no access problem to wait out.
  static int OpenFailure(const std::wstring& name, OpenIntent intent) {
    const int e = DeniedOrDirectory(name, LastErrno());
    return e == EISDIR && intent.intent == Intent::kCreate ? EEXIST : e;
  }

  // Puts an opened handle in the table, after the checks an intent asks for.
  int Opened(HANDLE h, std::wstring name, OpenIntent intent, int* fd) {
    const OpenSpec s = SpecOf(intent);
    if (s.no_follow && intent.intent != Intent::kEntry && intent.intent != Intent::kCreate &&
        (IsReparsePoint(h) || !KnownByName(h, name))) {
      CloseHandle(h);
      return ELOOP;
    }
    std::lock_guard lock(mutex_);
    Slot slot{h, std::move(name), false};
    if (intent.intent == Intent::kCreate) changed_dirs_.insert(ParentOf(slot.path));
    if (free_.empty()) {
      slots_.push_back(std::move(slot));
      *fd = static_cast<int>(slots_.size() - 1);
    } else {
      *fd = free_.back();
      free_.pop_back();
      slots_[static_cast<size_t>(*fd)] = std::move(slot);
    }
    return 0;
  }

  HANDLE HandleOf(int fd, bool writes = false) {
    std::lock_guard lock(mutex_);
    if (fd < 0 || static_cast<size_t>(fd) >= slots_.size()) return INVALID_HANDLE_VALUE;
    Slot& slot = slots_[static_cast<size_t>(fd)];
    if (writes) slot.written = true;
    return slot.handle;
  }

  std::wstring PathOf(int fd) {
    std::lock_guard lock(mutex_);
    return slots_[static_cast<size_t>(fd)].path;
  }

  // Repeats a read or write until `n` bytes are done, the end of the file is reached (reads) or
  // an error occurs; at `*offset` when given, else at the handle's position. `step(at, done,
  // piece, overlapped, moved)` makes one call.
  template <typename Step>
  static int Transfer(const int64_t* offset, size_t n, size_t* done, bool reading, Step step) {
    while (*done < n) {
      const DWORD piece = static_cast<DWORD>(std::min(n - *done, kPiece));
      OVERLAPPED at{};
      if (offset != nullptr) {
        const uint64_t where = static_cast<uint64_t>(*offset) + *done;
        at.Offset = static_cast<DWORD>(where);
        at.OffsetHigh = static_cast<DWORD>(where >> 32);
      }
      DWORD moved = 0;
      if (!step(*done, piece, offset != nullptr ? &at : nullptr, &moved)) {
        const DWORD error = GetLastError();
        if (reading && (error == ERROR_HANDLE_EOF || error == ERROR_BROKEN_PIPE)) break;
        return ErrnoOf(error);
      }
      if (moved == 0) {
        if (reading) break;
        return EIO;  // a write that makes no progress would loop for ever
      }
      *done += moved;
    }
    return 0;
  }

  static int ReadFrom(HANDLE h, const int64_t* offset, void* buf, size_t n, size_t* got) {
    return Transfer(offset, n, got, /*reading=*/true,
                    [&](size_t done, DWORD piece, OVERLAPPED* at, DWORD* moved) {
                      return ReadFile(h, static_cast<char*>(buf) + done, piece, moved, at) != 0;
                    });
  }

  static int WriteTo(HANDLE h, const int64_t* offset, const void* buf, size_t n, size_t* put) {
    return Transfer(offset, n, put, /*reading=*/false,
                    [&](size_t done, DWORD piece, OVERLAPPED* at, DWORD* moved) {
                      return WriteFile(h, static_cast<const char*>(buf) + done, piece, moved, at) !=
                             0;
                    });
  }

  // Puts `from` in the place of `to` in one step, flushed through (MoveFileExW with
  // write-through), the replaced file's attributes and security kept (Keep).
  int Replace(const std::wstring& from, const std::wstring& to) {
    // A link of the system under Wine at `from`: the file it leads to is never moved.
    HANDLE source =
        CreateFileW(from.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                    FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (source == INVALID_HANDLE_VALUE) return LastErrno();
    const bool itself = KnownByName(source, from);
    CloseHandle(source);
    if (!itself) return ELOOP;
    HANDLE old = CreateFileW(to.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                             OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (old != INVALID_HANDLE_VALUE) {
      HANDLE fresh = CreateFileW(from.c_str(), kKeepAccess, kShareAll, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
      const int e = fresh == INVALID_HANDLE_VALUE ? LastErrno() : Keep(old, fresh);
      if (fresh != INVALID_HANDLE_VALUE) CloseHandle(fresh);
      CloseHandle(old);
      if (e != 0) return e;
    }
    if (!MoveFileExW(from.c_str(), to.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return LastErrno();
    }
    Moved(from, to);
    return 0;
  }

  // What a handle needs to take another file's attributes and security.
  static constexpr DWORD kKeepAccess =
      READ_CONTROL | WRITE_DAC | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES;

  // Gives the file open on `fresh` what the file open on `old`, which it replaces, had: its
  // attributes (hidden, system, archive) and its security descriptor, as ReplaceFileW keeps them.
  // The owner and group where this process may set them (a user who is not the administrator may
  // not give a file away, as on POSIX systems), the access list in any case; one inherited from
  // the directory stays inherited. A file system without security descriptors (FAT) has none to
  // keep.
  static int Keep(HANDLE old, HANDLE fresh) {
    FILE_BASIC_INFO was;
    FILE_BASIC_INFO is;
    if (!GetFileInformationByHandleEx(old, FileBasicInfo, &was, sizeof was) ||
        !GetFileInformationByHandleEx(fresh, FileBasicInfo, &is, sizeof is)) {
      return LastErrno();
    }
    constexpr DWORD kKept = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                            FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
    const DWORD wanted = (is.FileAttributes & ~kKept) | (was.FileAttributes & kKept);
    if (wanted != is.FileAttributes) {
      FILE_BASIC_INFO changed{};
      changed.FileAttributes = wanted == 0 ? FILE_ATTRIBUTE_NORMAL : wanted;
      if (!SetFileInformationByHandle(fresh, FileBasicInfo, &changed, sizeof changed)) {
        return LastErrno();
      }
    }
    PSID owner = nullptr;
    PSID group = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    constexpr SECURITY_INFORMATION kAll =
        OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
    DWORD error =
        GetSecurityInfo(old, SE_FILE_OBJECT, kAll, &owner, &group, &dacl, nullptr, &descriptor);
    if (error != ERROR_SUCCESS) {
      return error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION ? 0 : ErrnoOf(error);
    }
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    GetSecurityDescriptorControl(descriptor, &control, &revision);
    const SECURITY_INFORMATION protection = (control & SE_DACL_PROTECTED) != 0
                                                ? PROTECTED_DACL_SECURITY_INFORMATION
                                                : UNPROTECTED_DACL_SECURITY_INFORMATION;
    error = SetSecurityInfo(fresh, SE_FILE_OBJECT, kAll | protection, owner, group, dacl, nullptr);
    if (error != ERROR_SUCCESS) {
      error = SetSecurityInfo(fresh, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | protection,
                              nullptr, nullptr, dacl, nullptr);
    }
    LocalFree(descriptor);
    return error == ERROR_SUCCESS || error == ERROR_NOT_SUPPORTED ? 0 : ErrnoOf(error);
  }

  // The bookkeeping of what SyncFileSystem flushes.
  void Changed(const std::wstring& path) {
    std::lock_guard lock(mutex_);
    changed_dirs_.insert(ParentOf(path));
  }

  void Forget(const std::wstring& path) {
    std::lock_guard lock(mutex_);
    unflushed_.erase(path);
    changed_dirs_.insert(ParentOf(path));
  }

  void Moved(const std::wstring& from, const std::wstring& to) {
    std::lock_guard lock(mutex_);
    if (unflushed_.erase(from) > 0) unflushed_.insert(to);
    changed_dirs_.insert(ParentOf(from));
    changed_dirs_.insert(ParentOf(to));
  }

  bool OnVolume(const std::wstring& path, VolumeId volume) {
    HANDLE h = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return true;  // flushed (and found gone) here
    FileInfo info;
    const bool here = Info(h, path, &info) != 0 || info.id.volume() == volume;
    CloseHandle(h);
    return here;
  }

  // What the handle `h`, opened by the system path `path`, has open (InfoWithoutVolume), with
  // its volume: that of the directory the file lies in (a file never lies on another volume than
  // its directory's contents, and a directory is the directory of its own contents), asked of
  // the system once per directory. Also kept so: Wine loses the volume of a handle whose file was
  // renamed by its path meanwhile.
  int Info(HANDLE h, const std::wstring& path, FileInfo* info) {
    if (const int e = InfoWithoutVolume(h, info); e != 0) return e;
    if (!info->id.known()) return 0;
    std::wstring dir = info->is_directory ? path : ParentOf(path);
    if (!dir.ends_with(L'\\')) dir += L'\\';
    DWORD serial = 0;
    {
      std::lock_guard lock(volumes_mutex_);
      if (const auto known = volumes_.find(dir); known != volumes_.end()) serial = known->second;
    }
    if (serial == 0) {
      serial = SerialOf(h);
      if (serial == 0) {
        HANDLE d = CreateFileW(dir.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (d != INVALID_HANDLE_VALUE) {
          serial = SerialOf(d);
          CloseHandle(d);
        }
      }
      if (serial != 0) {
        std::lock_guard lock(volumes_mutex_);
        volumes_[dir] = serial;
      }
    }
    info->id = FileId(VolumeId(serial), info->id.file());
    return 0;
  }

  static int FlushFile(const std::wstring& path) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      const DWORD error = GetLastError();
      // A file removed or renamed since it was written leaves nothing to flush under its name.
      return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? 0 : ErrnoOf(error);
    }
    const int e = FlushFileBuffers(h) ? 0 : LastErrno();
    CloseHandle(h);
    return e;
  }

  // A directory's entries are flushed through a handle that may write it; a file system that
  // cannot flush a directory (or a user who may not open one so) leaves its entries to the
  // file system's journal, which MoveFileExW's write-through has flushed already.
  static int FlushDirectory(const std::wstring& path) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      // A directory removed since leaves nothing to flush.
      const int e = LastErrno();
      return e == EACCES || e == ENOENT || e == ENOTDIR ? 0 : e;
    }
    int e = FlushFileBuffers(h) ? 0 : LastErrno();
    if (e == ENOSYS || e == EACCES || e == EINVAL) e = 0;
    CloseHandle(h);
    return e;
  }

  std::mutex mutex_;
  std::vector<Slot> slots_;
  std::vector<int> free_;
  std::set<std::wstring> unflushed_;     // files written and closed, not flushed since
  std::set<std::wstring> changed_dirs_;  // directories whose entries changed
  // Directory (with its separator) -> volume serial; its own lock, as Info is called under mutex_.
  std::mutex volumes_mutex_;
  std::map<std::wstring, DWORD> volumes_;
};

}  // namespace

FileSystem& SystemFs() {
  static WindowsFileSystem fs;
  return fs;
}

}  // namespace upgrade
