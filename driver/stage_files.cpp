#include "driver/stage_files.h"

#include <cerrno>

namespace upgrade {

StageFileList StageFiles(const Installation& inst, std::span<const Conversion* const> conversions,
                         bool records_version) {
  FileList list(inst);
  const Conversion* needs = nullptr;
  for (const Conversion* conversion : conversions) {
    if (conversion->files != nullptr) conversion->files(list);
    // The file the driver moves into place after the stage is replaced through its ".new" file,
    // whether or not the conversion names it again.
    if (conversion->put_in_place != nullptr) list.ReplacedThroughNew(conversion->put_in_place);
    if (needs == nullptr && list.failed()) needs = conversion;
  }
  // The version is written into farlon.dat itself; the configuration passes have already put it
  // in the list as a file replaced by a rename.
  if (records_version) {
    list.Rewritten(inst.RootFile(kConfigFile));
    // Where farlon.dat has other names, the version is written into a copy of its own made here.
    list.Temporary(inst.RootFile(kConfigTempFile));
  }
  StageFileList files = list.Take();
  files.needs = needs;
  return files;
}

StageGuard::StageGuard(FileSystem& target, const StageFileList& list)
    : FileSystemWrapper(target), list_(list) {
  expected_.reserve(list.files.size());
  for (const StageFile& f : list.files) expected_.push_back({f.exists, f.id});
}

std::string StageGuard::NameOf(const std::string& path) {
  return path.substr(DirectoryOf(path).size());
}

std::optional<size_t> StageGuard::Find(const std::string& path) const {
  const auto it = list_.spelled.find(path);
  if (it == list_.spelled.end()) return std::nullopt;
  return it->second;
}

int StageGuard::OpenListedDirectory(size_t index, const std::string& path, int* dir_fd) {
  const StageFile& f = list_.files[index];
  // A directory the list did not find: an entry there is none of the stage's. One that has come
  // since is a change; either way nothing is done there.
  if (!f.dir.known()) {
    const int e = target().Exists(DirectoryName(DirectoryOf(path)));
    return e == 0 ? kChangedDuringRun : ENOENT;
  }
  int fd = -1;
  int e = target().OpenDir(DirectoryOf(path), &fd);
  if (e != 0) return IsMissingError(e) ? kChangedDuringRun : e;
  FileInfo info;
  e = target().StatFd(fd, &info);
  if (e == 0 && info.id != f.dir) e = kChangedDuringRun;
  if (e != 0) {
    target().Close(fd);
    return e;
  }
  *dir_fd = fd;
  return 0;
}

int StageGuard::Open(const std::string& path, OpenIntent intent, int* fd) {
  const bool creates = intent.intent == Intent::kCreate;
  const std::optional<size_t> index = Find(path);
  if (!index) {
    if (creates || intent.write_only()) return kChangedDuringRun;
    const int e = target().Open(path, intent, fd);
    if (e == 0 && intent.writes()) {
      std::lock_guard<std::mutex> lock(mu_);
      read_only_.insert(*fd);
    }
    return e;
  }
  const StageFile& f = list_.files[*index];
  const Expected expected = ExpectedAt(*index);
  if (!f.link) intent.follow_links = false;
  int dir = -1;
  if (const int e = OpenListedDirectory(*index, path, &dir); e != 0) return e;
  int opened = -1;
  const int e = target().OpenAt(dir, NameOf(path), intent, &opened);
  target().Close(dir);
  if (e == ELOOP) return kChangedDuringRun;
  if (e != 0) {
    // A file that the list found, or that this stage made, does not go away by itself.
    return IsMissingError(e) && expected.present && !creates ? kChangedDuringRun : e;
  }
  FileInfo info;
  int err = target().StatFd(opened, &info);
  if (err == 0 && creates) {
    SetExpected(*index, {true, info.id});
  } else if (err == 0 && (!expected.present || info.id != expected.id)) {
    err = kChangedDuringRun;
  }
  if (err != 0) {
    target().Close(opened);
    return err;
  }
  *fd = opened;
  return 0;
}

StageGuard::Expected StageGuard::ExpectedAt(size_t index) {
  std::lock_guard<std::mutex> lock(mu_);
  return expected_[index];
}

void StageGuard::SetExpected(size_t index, const Expected& expected) {
  std::lock_guard<std::mutex> lock(mu_);
  expected_[index] = expected;
}

bool StageGuard::ReadOnly(int fd) {
  std::lock_guard<std::mutex> lock(mu_);
  return read_only_.count(fd) != 0;
}

int StageGuard::Close(int fd) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    read_only_.erase(fd);
  }
  return target().Close(fd);
}

int StageGuard::Write(int fd, const void* buf, size_t n, size_t* put) {
  if (ReadOnly(fd)) return kChangedDuringRun;
  return target().Write(fd, buf, n, put);
}

int StageGuard::WriteAt(int fd, int64_t offset, const void* buf, size_t n, size_t* put) {
  if (ReadOnly(fd)) return kChangedDuringRun;
  return target().WriteAt(fd, offset, buf, n, put);
}

int StageGuard::Truncate(int fd, int64_t size) {
  if (ReadOnly(fd)) return kChangedDuringRun;
  return target().Truncate(fd, size);
}

int StageGuard::SetMode(int fd, unsigned mode) {
  if (ReadOnly(fd)) return kChangedDuringRun;
  return target().SetMode(fd, mode);
}

int StageGuard::SetOwner(int fd, uint32_t uid, uint32_t gid) {
  if (ReadOnly(fd)) return kChangedDuringRun;
  return target().SetOwner(fd, uid, gid);
}

int StageGuard::Unlink(const std::string& path) {
  const std::optional<size_t> index = Find(path);
  if (!index) return kChangedDuringRun;
  int dir = -1;
  if (const int e = OpenListedDirectory(*index, path, &dir); e != 0) return e;
  const int e = target().UnlinkAt(dir, NameOf(path));
  target().Close(dir);
  if (e == 0) SetExpected(*index, {});
  return e;
}

int StageGuard::Rename(const std::string& from, const std::string& to) {
  const std::optional<size_t> source = Find(from);
  const std::optional<size_t> destination = Find(to);
  if (!source || !destination) return kChangedDuringRun;
  int from_dir = -1;
  if (const int e = OpenListedDirectory(*source, from, &from_dir); e != 0) return e;
  int to_dir = -1;
  if (const int e = OpenListedDirectory(*destination, to, &to_dir); e != 0) {
    target().Close(from_dir);
    return e;
  }
  // Whatever the source holds now, the rename moves one listed name onto another, both of
  // which the journal puts back.
  const int e = target().RenameAt(from_dir, NameOf(from), to_dir, NameOf(to));
  target().Close(to_dir);
  target().Close(from_dir);
  if (e == 0 && *source != *destination) {
    std::lock_guard<std::mutex> lock(mu_);
    expected_[*destination] = expected_[*source];
    expected_[*source] = {};
  }
  return e;
}

int StageGuard::Link(const std::string& from, const std::string& to) {
  if (!Find(to)) return kChangedDuringRun;
  return target().Link(from, to);
}

int StageGuard::SetMTime(const std::string& path, time_t mtime) {
  // No conversion sets a time; the journal's copies, which do, are made before the guard.
  (void)path;
  (void)mtime;
  return kChangedDuringRun;
}

int StageGuard::MakeDir(const std::string& path) {
  (void)path;
  return kChangedDuringRun;
}

IoStatus BasesUnchanged(FileSystem& fs, const StageFileList& list) {
  for (const ListedBaseFile& listed : list.bases) {
    ListedBaseFile now;
    if (IoStatus read = ReadBaseFileAgain(fs, listed, &now); !read.ok()) return read;
    if (now.exists != listed.exists || !SameMac(now.digest, listed.digest)) {
      return IoError{IoAction::kRead, kChangedDuringRun, listed.path};
    }
  }
  return {};
}

}  // namespace upgrade
