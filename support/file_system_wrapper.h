// A file system that passes every operation to another one. Test doubles (fault injection, power
// cuts, hooks) derive from it and override only the operations they watch, so that a new
// operation of the interface is forwarded in one place.
#pragma once

#include <string>
#include <vector>

#include "support/file_system.h"

namespace upgrade {

// Each method makes one call on the target and returns its result unchanged. Calls the target
// makes on itself do not come back through the wrapper, so an override sees only what is called on
// the wrapper.
class FileSystemWrapper : public FileSystem {
 public:
  // Wrappers can be stacked by passing one as the target of the next; the outermost then sees a
  // call first.
  explicit FileSystemWrapper(FileSystem& target) : target_(target) {}

  FileSystem& target() const { return target_; }

  // The descriptor is the target's own number, and the methods below hand it back unchanged. An
  // override that gives out other numbers has to translate them in every method that takes a
  // descriptor.
  int Open(const std::string& path, OpenIntent intent, int* fd) override {
    return target_.Open(path, intent, fd);
  }
  int Close(int fd) override { return target_.Close(fd); }
  int Read(int fd, void* buf, size_t n, size_t* got) override {
    return target_.Read(fd, buf, n, got);
  }
  // The error and the count travel separately, so an override can imitate a short write without an
  // error: asked for 100 bytes, it forwards 40 and returns the target's result, with *put at 40 or
  // less.
  int Write(int fd, const void* buf, size_t n, size_t* put) override {
    return target_.Write(fd, buf, n, put);
  }
  int ReadAt(int fd, int64_t offset, void* buf, size_t n, size_t* got) override {
    return target_.ReadAt(fd, offset, buf, n, got);
  }
  int WriteAt(int fd, int64_t offset, const void* buf, size_t n, size_t* put) override {
    return target_.WriteAt(fd, offset, buf, n, put);
  }
  // Bytes copied here pass through neither Read nor Write of the wrapper, so a derived class that
  // counts or fails writes must override this as well.
  int CopyRange(int from, int to, size_t n, size_t* copied) override {
    return target_.CopyRange(from, to, n, copied);
  }
  int Seek(int fd, int64_t offset) override { return target_.Seek(fd, offset); }
  int Tell(int fd, int64_t* offset) override { return target_.Tell(fd, offset); }
  int Size(int fd, int64_t* size) override { return target_.Size(fd, size); }
  int Truncate(int fd, int64_t size) override { return target_.Truncate(fd, size); }
  int Sync(int fd) override { return target_.Sync(fd); }
  int SetMode(int fd, unsigned mode) override { return target_.SetMode(fd, mode); }
  int SetOwner(int fd, uint32_t uid, uint32_t gid) override {
    return target_.SetOwner(fd, uid, gid);
  }
  int StatFd(int fd, FileInfo* info) override { return target_.StatFd(fd, info); }
  int Exists(const std::string& path) override { return target_.Exists(path); }
  int Stat(const std::string& path, FileInfo* info) override { return target_.Stat(path, info); }
  int LinkTarget(const std::string& path, std::string* target) override {
    return target_.LinkTarget(path, target);
  }
  int Unlink(const std::string& path) override { return target_.Unlink(path); }
  int Rename(const std::string& from, const std::string& to) override {
    return target_.Rename(from, to);
  }
  int Link(const std::string& from, const std::string& to) override {
    return target_.Link(from, to);
  }
  int SetMTime(const std::string& path, time_t mtime) override {
    return target_.SetMTime(path, mtime);
  }
  // Sync, SyncDir and SyncFileSystem are forwarded separately; a double that tracks what has
  // reached the disk has to watch all three.
  int SyncDir(const std::string& dir) override { return target_.SyncDir(dir); }
  int MakeDir(const std::string& path) override { return target_.MakeDir(path); }
  int Space(const std::string& path, SpaceInfo* info) override { return target_.Space(path, info); }
  int LockDir(const std::string& dir, int* fd) override { return target_.LockDir(dir, fd); }
  int SyncFileSystem(const std::string& dir) override { return target_.SyncFileSystem(dir); }
  int ListDir(const std::string& dir, std::vector<std::string>* names) override {
    return target_.ListDir(dir, names);
  }
  int OpenDir(const std::string& dir, int* fd) override { return target_.OpenDir(dir, fd); }
  // The calls relative to a directory descriptor do not go through their path counterparts: an
  // override of Unlink, for example, does not see UnlinkAt.
  int OpenAt(int dir_fd, const std::string& name, OpenIntent intent, int* fd) override {
    return target_.OpenAt(dir_fd, name, intent, fd);
  }
  int UnlinkAt(int dir_fd, const std::string& name) override {
    return target_.UnlinkAt(dir_fd, name);
  }
  int RenameAt(int from_dir, const std::string& from, int to_dir, const std::string& to) override {
    return target_.RenameAt(from_dir, from, to_dir, to);
  }
  // ConcurrentCalls is not passed on: a wrapper that keeps state is called from one thread
  // unless it says otherwise.

 private:
  // Not owned: the target must outlive the wrapper.
  FileSystem& target_;
};

}  // namespace upgrade
