// The file system of the program's test build (tests/txn/hooked_main.cpp): with
// UPGRADE_CRASH_AT=N it ends the process abruptly (_exit, no cleanup, as on a power cut or a
// kill -9) at its Nth file operation; with UPGRADE_PAUSE_ON=NAME it creates the file named by
// UPGRADE_PAUSE_FILE when it first opens a path ending in NAME, and waits there until a stop
// signal arrives or the file named by UPGRADE_RESUME_FILE exists, so that a test can act while a
// stage is running. The crash counts every operation, so each one is overridden.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "support/file_system_wrapper.h"

namespace upgrade::testing {

class HookedFileSystem final : public FileSystemWrapper {
 public:
  // Reads its settings from the environment.
  explicit HookedFileSystem(FileSystem& target = PosixFs());

  int Open(const std::string& path, int flags, unsigned mode, int* fd) override;
  int Close(int fd) override;
  int Read(int fd, void* buf, size_t n, size_t* got) override;
  int Write(int fd, const void* buf, size_t n, size_t* put) override;
  int ReadAt(int fd, int64_t offset, void* buf, size_t n, size_t* got) override;
  int WriteAt(int fd, int64_t offset, const void* buf, size_t n, size_t* put) override;
  int Seek(int fd, int64_t offset) override;
  int Tell(int fd, int64_t* offset) override;
  int Size(int fd, int64_t* size) override;
  int Truncate(int fd, int64_t size) override;
  int Sync(int fd) override;
  int SetMode(int fd, unsigned mode) override;
  int SetOwner(int fd, uint32_t uid, uint32_t gid) override;
  int StatFd(int fd, FileInfo* info) override;
  int Exists(const std::string& path) override;
  int Stat(const std::string& path, FileInfo* info) override;
  int LinkTarget(const std::string& path, std::string* target) override;
  int Unlink(const std::string& path) override;
  int Rename(const std::string& from, const std::string& to) override;
  int Link(const std::string& from, const std::string& to) override;
  int SetMTime(const std::string& path, time_t mtime) override;
  int SyncDir(const std::string& dir) override;
  int MakeDir(const std::string& path) override;
  int Space(const std::string& path, SpaceInfo* info) override;
  int LockDir(const std::string& dir, int* fd) override;
  int SyncFileSystem(const std::string& dir) override;
  int ListDir(const std::string& dir, std::vector<std::string>* names) override;

 private:
  // Counts the operation; the crash comes before it.
  void Tick();
  static void Pause();

  uint64_t crash_at_;
  std::string pause_on_;
  // The user conversions read and write on more than one thread.
  std::atomic<uint64_t> count_{0};
};

}  // namespace upgrade::testing
