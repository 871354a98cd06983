#include "tests/testing/hooked_file_system.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "support/stop.h"

namespace upgrade::testing {
namespace {

constexpr int kCrashStatus = 99;

uint64_t FromEnv(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? 0 : std::strtoull(v, nullptr, 10);
}

}  // namespace

HookedFileSystem::HookedFileSystem(FileSystem& target)
    : FileSystemWrapper(target),
      crash_at_(FromEnv("UPGRADE_CRASH_AT")),
      pause_on_(std::getenv("UPGRADE_PAUSE_ON") ? std::getenv("UPGRADE_PAUSE_ON") : "") {}

void HookedFileSystem::Tick() {
  if (++count_ == crash_at_) _exit(kCrashStatus);
}

void HookedFileSystem::Pause() {
  if (const char* marker = std::getenv("UPGRADE_PAUSE_FILE")) {
    const int fd = ::open(marker, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) ::close(fd);
  }
  const char* resume = std::getenv("UPGRADE_RESUME_FILE");
  while (!StopRequested() && (resume == nullptr || ::access(resume, F_OK) != 0)) ::usleep(1000);
}

int HookedFileSystem::Open(const std::string& path, int flags, unsigned mode, int* fd) {
  Tick();
  if (!pause_on_.empty() && path.ends_with(pause_on_)) {
    pause_on_.clear();
    Pause();
  }
  return FileSystemWrapper::Open(path, flags, mode, fd);
}
int HookedFileSystem::Close(int fd) {
  Tick();
  return FileSystemWrapper::Close(fd);
}
int HookedFileSystem::Read(int fd, void* buf, size_t n, size_t* got) {
  Tick();
  return FileSystemWrapper::Read(fd, buf, n, got);
}
int HookedFileSystem::Write(int fd, const void* buf, size_t n, size_t* put) {
  Tick();
  return FileSystemWrapper::Write(fd, buf, n, put);
}
int HookedFileSystem::ReadAt(int fd, int64_t offset, void* buf, size_t n, size_t* got) {
  Tick();
  return FileSystemWrapper::ReadAt(fd, offset, buf, n, got);
}
int HookedFileSystem::WriteAt(int fd, int64_t offset, const void* buf, size_t n, size_t* put) {
  Tick();
  return FileSystemWrapper::WriteAt(fd, offset, buf, n, put);
}
int HookedFileSystem::Seek(int fd, int64_t offset) {
  Tick();
  return FileSystemWrapper::Seek(fd, offset);
}
int HookedFileSystem::Tell(int fd, int64_t* offset) {
  Tick();
  return FileSystemWrapper::Tell(fd, offset);
}
int HookedFileSystem::Size(int fd, int64_t* size) {
  Tick();
  return FileSystemWrapper::Size(fd, size);
}
int HookedFileSystem::Truncate(int fd, int64_t size) {
  Tick();
  return FileSystemWrapper::Truncate(fd, size);
}
int HookedFileSystem::Sync(int fd) {
  Tick();
  return FileSystemWrapper::Sync(fd);
}
int HookedFileSystem::SetMode(int fd, unsigned mode) {
  Tick();
  return FileSystemWrapper::SetMode(fd, mode);
}
int HookedFileSystem::SetOwner(int fd, uint32_t uid, uint32_t gid) {
  Tick();
  return FileSystemWrapper::SetOwner(fd, uid, gid);
}
int HookedFileSystem::StatFd(int fd, FileInfo* info) {
  Tick();
  return FileSystemWrapper::StatFd(fd, info);
}
int HookedFileSystem::LinkTarget(const std::string& path, std::string* link) {
  Tick();
  return FileSystemWrapper::LinkTarget(path, link);
}
int HookedFileSystem::Exists(const std::string& path) {
  Tick();
  return FileSystemWrapper::Exists(path);
}
int HookedFileSystem::Stat(const std::string& path, FileInfo* info) {
  Tick();
  return FileSystemWrapper::Stat(path, info);
}
int HookedFileSystem::Unlink(const std::string& path) {
  Tick();
  return FileSystemWrapper::Unlink(path);
}
int HookedFileSystem::Rename(const std::string& from, const std::string& to) {
  Tick();
  return FileSystemWrapper::Rename(from, to);
}
int HookedFileSystem::Link(const std::string& from, const std::string& to) {
  Tick();
  return FileSystemWrapper::Link(from, to);
}
int HookedFileSystem::SetMTime(const std::string& path, time_t mtime) {
  Tick();
  return FileSystemWrapper::SetMTime(path, mtime);
}
int HookedFileSystem::SyncDir(const std::string& dir) {
  Tick();
  return FileSystemWrapper::SyncDir(dir);
}
int HookedFileSystem::MakeDir(const std::string& path) {
  Tick();
  return FileSystemWrapper::MakeDir(path);
}
int HookedFileSystem::Space(const std::string& path, SpaceInfo* info) {
  Tick();
  return FileSystemWrapper::Space(path, info);
}
int HookedFileSystem::LockDir(const std::string& dir, int* fd) {
  Tick();
  return FileSystemWrapper::LockDir(dir, fd);
}
int HookedFileSystem::SyncFileSystem(const std::string& dir) {
  Tick();
  return FileSystemWrapper::SyncFileSystem(dir);
}

int HookedFileSystem::ListDir(const std::string& dir, std::vector<std::string>* names) {
  Tick();
  return FileSystemWrapper::ListDir(dir, names);
}

}  // namespace upgrade::testing
