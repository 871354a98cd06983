// The program with a hook in its file layer, for tests only: with UPGRADE_CRASH_AT=N it ends
// itself abruptly (_exit, no cleanup, as on a power cut or a kill -9) at its Nth file operation;
// with UPGRADE_PAUSE_ON=NAME it creates the file named by UPGRADE_PAUSE_FILE when it first opens
// a path ending in NAME, and waits there until a stop signal arrives or the file named by
// UPGRADE_RESUME_FILE exists, so that a test can act while a stage is running.
// The installed program has no such hook.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "driver/upgrade.h"
#include "support/file_system.h"
#include "support/stop.h"

namespace upgrade {
namespace {

constexpr int kCrashStatus = 99;

uint64_t FromEnv(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? 0 : std::strtoull(v, nullptr, 10);
}

class HookedFileSystem final : public FileSystem {
 public:
  HookedFileSystem()
      : base_(PosixFs()),
        crash_at_(FromEnv("UPGRADE_CRASH_AT")),
        pause_on_(std::getenv("UPGRADE_PAUSE_ON") ? std::getenv("UPGRADE_PAUSE_ON") : "") {}

  int Open(const std::string& path, int flags, unsigned mode, int* fd) override {
    Tick();
    if (!pause_on_.empty() && path.ends_with(pause_on_)) {
      pause_on_.clear();
      Pause();
    }
    return base_.Open(path, flags, mode, fd);
  }
  int Close(int fd) override {
    Tick();
    return base_.Close(fd);
  }
  int Read(int fd, void* buf, size_t n, size_t* got) override {
    Tick();
    return base_.Read(fd, buf, n, got);
  }
  int Write(int fd, const void* buf, size_t n, size_t* put) override {
    Tick();
    return base_.Write(fd, buf, n, put);
  }
  int ReadAt(int fd, int64_t offset, void* buf, size_t n, size_t* got) override {
    Tick();
    return base_.ReadAt(fd, offset, buf, n, got);
  }
  int WriteAt(int fd, int64_t offset, const void* buf, size_t n, size_t* put) override {
    Tick();
    return base_.WriteAt(fd, offset, buf, n, put);
  }
  int Seek(int fd, int64_t offset) override {
    Tick();
    return base_.Seek(fd, offset);
  }
  int Tell(int fd, int64_t* offset) override {
    Tick();
    return base_.Tell(fd, offset);
  }
  int Size(int fd, int64_t* size) override {
    Tick();
    return base_.Size(fd, size);
  }
  int Truncate(int fd, int64_t size) override {
    Tick();
    return base_.Truncate(fd, size);
  }
  int Sync(int fd) override {
    Tick();
    return base_.Sync(fd);
  }
  int SetMode(int fd, unsigned mode) override {
    Tick();
    return base_.SetMode(fd, mode);
  }
  int SetOwner(int fd, uint32_t uid, uint32_t gid) override {
    Tick();
    return base_.SetOwner(fd, uid, gid);
  }
  int StatFd(int fd, FileInfo* info) override {
    Tick();
    return base_.StatFd(fd, info);
  }
  int Exists(const std::string& path) override {
    Tick();
    return base_.Exists(path);
  }
  int Stat(const std::string& path, FileInfo* info) override {
    Tick();
    return base_.Stat(path, info);
  }
  int LinkTarget(const std::string& path, std::string* target) override {
    Tick();
    return base_.LinkTarget(path, target);
  }
  int Unlink(const std::string& path) override {
    Tick();
    return base_.Unlink(path);
  }
  int Rename(const std::string& from, const std::string& to) override {
    Tick();
    return base_.Rename(from, to);
  }
  int Link(const std::string& from, const std::string& to) override {
    Tick();
    return base_.Link(from, to);
  }
  int SetMTime(const std::string& path, time_t mtime) override {
    Tick();
    return base_.SetMTime(path, mtime);
  }
  int SyncDir(const std::string& dir) override {
    Tick();
    return base_.SyncDir(dir);
  }
  int MakeDir(const std::string& path) override {
    Tick();
    return base_.MakeDir(path);
  }
  int SyncFileSystem(const std::string& dir) override {
    Tick();
    return base_.SyncFileSystem(dir);
  }
  int LockDir(const std::string& dir, int* fd) override {
    Tick();
    return base_.LockDir(dir, fd);
  }
  int Space(const std::string& path, SpaceInfo* info) override {
    Tick();
    return base_.Space(path, info);
  }
  int ListDir(const std::string& dir, std::vector<std::string>* names) override {
    Tick();
    return base_.ListDir(dir, names);
  }

 private:
  // Counts the operation; the crash comes before it.
  void Tick() {
    if (++count_ == crash_at_) _exit(kCrashStatus);
  }

  static void Pause() {
    if (const char* marker = std::getenv("UPGRADE_PAUSE_FILE")) {
      const int fd = ::open(marker, O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd >= 0) ::close(fd);
    }
    const char* resume = std::getenv("UPGRADE_RESUME_FILE");
    while (!StopRequested() && (resume == nullptr || ::access(resume, F_OK) != 0)) ::usleep(1000);
  }

  FileSystem& base_;
  uint64_t crash_at_;
  std::string pause_on_;
  // The user conversions read and write on more than one thread.
  std::atomic<uint64_t> count_{0};
};

}  // namespace
}  // namespace upgrade

int main(int argc, char** argv) {
  upgrade::HookedFileSystem hooked;
  upgrade::ScopedFileSystem scope(hooked);
  upgrade::InstallStopHandlers();
  return upgrade::RunUpgrade(upgrade::ProductionChain(), argc, argv);
}
