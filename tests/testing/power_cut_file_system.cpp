/*
 * Shows a test what a power loss would leave on disk: operations go to the target file system,
 * while the double keeps a snapshot of a file from before its first unflushed change and a list of
 * unflushed changes to directory entries. Flushes strike items off these two books without
 * flushing the disk. Once a cut is reached operations fail with EIO, and RevertUnsynced then
 * closes leftover descriptors, puts contents back and undoes the entries, newest first. The
 * operations share one mutex that is not recursive, so helpers running under it call target() and
 * not the public methods.
 */
#include "tests/testing/power_cut_file_system.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "support/io_error.h"
#include "support/path_names.h"

namespace upgrade::testing {
namespace {

// The directory part of a path and its last name, at either separator where the system takes
// both.
std::string Parent(const std::string& path) {
  // "a/b/" gives "a", "/b" gives "/", and a bare "b" gives ".", so the result can be resolved as a
  // directory in each case.
  std::string p = path;
  while (p.size() > 1 && IsPathSeparator(p.back())) p.pop_back();
  size_t at = p.size();
  while (at > 0 && !IsPathSeparator(p[at - 1])) --at;
  if (at == 0) return ".";
  return at == 1 ? p.substr(0, 1) : p.substr(0, at - 1);
}

// Drops trailing separators as Parent does, so the two halves still name the same entry when
// joined: "a/b/" splits into "a" and "b".
std::string BaseName(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && IsPathSeparator(p.back())) p.pop_back();
  size_t at = p.size();
  while (at > 0 && !IsPathSeparator(p[at - 1])) --at;
  return p.substr(at);
}

// An existing directory's absolute path, links and "." and ".." resolved: one spelling for every
// way the program names it. "" when it cannot be told.
std::string Resolved(const std::string& dir) {
  // canonical fails for a path that does not exist, so for an entry that may be missing only its
  // parent is resolved and the name is appended afterwards.
  std::error_code ec;
  const std::filesystem::path resolved = std::filesystem::canonical(dir.empty() ? "." : dir, ec);
  return ec ? std::string() : resolved.string();
}

// The directory must not be empty, as its last character is read. A root such as "/" already ends
// in a separator and gets no second one.
std::string Joined(const std::string& dir, const std::string& name) {
  return IsPathSeparator(dir.back()) ? dir + name : dir + "/" + name;
}

// The entry at `path` itself, a link not followed.
int EntryInfo(FileSystem& fs, const std::string& path, FileInfo* info) {
  int fd = -1;
  int e = fs.Open(path, Intent::kEntry, &fd);
  if (e != 0) return e;
  e = fs.StatFd(fd, info);
  fs.Close(fd);
  return e;
}

// Takes the size first and expects exactly that many bytes: a short read is reported as EIO, so a
// partial snapshot is not mistaken for the whole content.
int ReadAll(FileSystem& fs, int fd, std::vector<char>* out) {
  int64_t size = 0;
  if (const int e = fs.Size(fd, &size); e != 0) return e;
  out->resize(static_cast<size_t>(size));
  size_t got = 0;
  if (const int e = fs.ReadAt(fd, 0, out->data(), out->size(), &got); e != 0) return e;
  return got == out->size() ? 0 : EIO;
}

int WriteAll(FileSystem& fs, int fd, const std::vector<char>& bytes) {
  // Cut to nothing first, or old content shorter than the new would leave the new tail behind it.
  if (const int e = fs.Truncate(fd, 0); e != 0) return e;
  size_t put = 0;
  if (const int e = fs.WriteAt(fd, 0, bytes.data(), bytes.size(), &put); e != 0) return e;
  return put == bytes.size() ? 0 : EIO;
}

// What a flush of a directory or its file system needs: the directory. The real disk is never
// asked to flush, as the power is lost only in the double's books; flushes of the whole file
// system, shared with every other program, would cost more than the rest of a run.
int DirectoryThere(FileSystem& fs, const std::string& dir, FileInfo* info) {
  if (const int e = fs.Stat(dir.empty() ? "." : dir, info); e != 0) return e;
  return info->is_directory ? 0 : ENOTDIR;
}

}  // namespace

PowerCutFileSystem::PowerCutFileSystem(const std::string& scratch_dir, FileSystem& target)
    : FileSystemWrapper(target), scratch_(scratch_dir) {
  // The directory is created before it is resolved, since only an existing path resolves. It has
  // to lie on the same file system as the files under test, because Aside keeps them by hard
  // links, which cannot cross file systems.
  std::error_code ec;
  std::filesystem::create_directories(scratch_, ec);
  scratch_ = Resolved(scratch_);
}

PowerCutFileSystem::~PowerCutFileSystem() {
  // Removes the links still held in the scratch directory. Pending changes are not undone here;
  // that takes a call of RevertUnsynced.
  for (DirChange& change : changes_) Forget(change);
}

void PowerCutFileSystem::CutAt(uint64_t n) {
  std::lock_guard<std::mutex> lock(mu_);
  // Compared with the running count, which includes the operations already made since the last
  // revert; 0 means no cut.
  cut_at_ = n;
}

void PowerCutFileSystem::CutNow() {
  std::lock_guard<std::mutex> lock(mu_);
  off_ = true;
}

bool PowerCutFileSystem::cut() const {
  std::lock_guard<std::mutex> lock(mu_);
  return off_;
}

uint64_t PowerCutFileSystem::count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return count_;
}

void PowerCutFileSystem::SeparateDirectories(bool separate) {
  std::lock_guard<std::mutex> lock(mu_);
  separate_ = separate;
}

void PowerCutFileSystem::CutAtChange(uint64_t n) {
  std::lock_guard<std::mutex> lock(mu_);
  cut_at_change_ = n;
}

uint64_t PowerCutFileSystem::changes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return changing_ops_;
}

// Called once at the start of an operation, with the mutex held, so the operation that reaches the
// cut does not take place itself. CutAt(3) lets two operations through and refuses the third.
// CutAtChange(2) over read, write, read, write refuses the second write, which is operation 4 but
// change 2. Once set, off_ stays set until the revert.
bool PowerCutFileSystem::Off(bool changes) {
  ++count_;
  if (changes) ++changing_ops_;
  if (cut_at_ != 0 && count_ >= cut_at_) off_ = true;
  if (changes && cut_at_change_ != 0 && changing_ops_ >= cut_at_change_) off_ = true;
  return off_;
}

// Keeps the state of the last flush, so a file already in the book is left alone: with "A" flushed
// and then "B" and "C" written, the snapshot stays "A". A new file is entered as empty without
// being read.
void PowerCutFileSystem::RememberFile(const FileInfo& info, const std::string& path, bool empty) {
  if (!info.is_regular || !info.id.known() || files_.count(info.id) != 0) return;
  Unflushed file;
  file.path = Full(path);
  file.mode = info.mode;
  file.mtime = info.mtime;
  file.mtime_nsec = info.mtime_nsec;
  if (!empty) {
    // Read through an open of the double's own: the program may hold the file write-only.
    int fd = -1;
    FileInfo opened;
    int e = target().Open(path, NoFollow(Intent::kRead), &fd);
    if (e == 0) {
      e = target().StatFd(fd, &opened);
      if (e == 0 && opened.id != info.id) e = ENOENT;  // another file has the name by now
      if (e == 0) e = ReadAll(target(), fd, &file.content);
      target().Close(fd);
    }
    if (e != 0) {
      // Without the content there is nothing to put back, so no snapshot is stored and the problem
      // is handed to the test by RevertUnsynced.
      problems_ += "content of " + path + " not read: " + std::strerror(e) + "\n";
      return;
    }
  }
  files_.emplace(info.id, std::move(file));
}

// Must run before the change it guards, as it reads the file as it stands. The path comes from
// fd_paths_, which Renamed keeps up to date while the descriptor is open.
void PowerCutFileSystem::Remember(int fd) {
  FileInfo info;
  if (target().StatFd(fd, &info) != 0 || !info.is_regular || files_.count(info.id) != 0) return;
  const auto it = fd_paths_.find(fd);
  if (it == fd_paths_.end()) {
    problems_ += "a file written through descriptor " + std::to_string(fd) +
                 " that the double did not see opened\n";
    return;
  }
  RememberFile(info, it->second, false);
}

void PowerCutFileSystem::RememberPath(const std::string& path) {
  FileInfo info;
  if (target().Stat(path, &info) != 0 || !info.is_regular || files_.count(info.id) != 0) return;
  std::string file = path;
  // RememberFile opens without following links, so it needs the name of the file behind the link.
  target().LinkTarget(path, &file);
  RememberFile(info, file, false);
}

// Only the parent has to exist, so this also works for a name about to be created. Results are
// cached under the parent as spelled: "a" and "./a" take two cache entries that hold the same
// resolved directory. The outputs are set only on success.
bool PowerCutFileSystem::Locate(const std::string& path, std::string* dir, uint64_t* device,
                                std::string* full) {
  const std::string parent = Parent(path);
  auto known = located_.find(parent);
  if (known == located_.end()) {
    const std::string resolved = Resolved(parent);
    FileInfo info;
    if (resolved.empty() || target().Stat(resolved, &info) != 0) return false;
    known = located_.emplace(parent, std::make_pair(resolved, info.id.volume().number())).first;
  }
  *dir = known->second.first;
  *device = known->second.second;
  *full = Joined(*dir, BaseName(path));
  return true;
}

std::string PowerCutFileSystem::Full(const std::string& path) {
  std::string dir;
  uint64_t device = 0;
  std::string full;
  return Locate(path, &dir, &device, &full) ? full : path;
}

std::string PowerCutFileSystem::Aside(const std::string& path) {
  // The hard link keeps the file and its content alive after its own name is removed or replaced.
  // The number is not reset by a revert, so one double does not use a scratch name twice. An empty
  // result means that the link failed.
  const std::string aside = Joined(scratch_, "aside." + std::to_string(++asides_));
  return target().Link(path, aside) == 0 ? aside : std::string();
}

// Expects full paths, as the snapshots store them. An empty new name marks the file as gone, and
// PutBackContent then skips it.
void PowerCutFileSystem::Renamed(const std::string& from, const std::string& to) {
  for (auto& [id, file] : files_) {
    if (file.gone || file.path != from) continue;
    file.path = to;
    file.gone = to.empty();
  }
  // A file still open under the name that moved: its first write after this is looked for at
  // the new name (its last name between the two spellings, whichever reaches it).
  const std::string name = BaseName(from);
  // The last names are compared first because Full may have to resolve a directory on disk.
  for (auto& [fd, path] : fd_paths_) {
    if (!to.empty() && BaseName(path) == name && Full(path) == from) path = to;
  }
}

void PowerCutFileSystem::Record(Change kind, const std::vector<std::string>& entries,
                                const std::string& aside, const std::string& full,
                                const std::string& full2, unsigned mode) {
  DirChange change{kind, full, full2, aside, {}, mode};
  // A change is pending until the parent of each entry is flushed. Renaming a/x to b/x lists a and
  // b, so flushing b alone leaves it pending; within one directory the map holds a single item.
  for (const std::string& entry : entries) {
    std::string dir;
    uint64_t device = 0;
    std::string ignored;
    if (Locate(entry, &dir, &device, &ignored)) change.unflushed_dirs[dir] = device;
  }
  changes_.push_back(std::move(change));
}

void PowerCutFileSystem::Forget(DirChange& change) {
  if (!change.aside.empty()) {
    target().Unlink(change.aside);
    // A file watched under that name alone is gone for good.
    Renamed(change.aside, "");
  }
  // Emptied so that a second call for the same change does nothing.
  change.aside.clear();
}

// A directory flush compares names and ignores the device; a file system flush compares devices
// and ignores the name.
void PowerCutFileSystem::Flushed(const std::string& dir, uint64_t device, bool whole_file_system) {
  std::vector<DirChange> pending;
  for (DirChange& change : changes_) {
    for (auto it = change.unflushed_dirs.begin(); it != change.unflushed_dirs.end();) {
      const bool covered = whole_file_system ? it->second == device : it->first == dir;
      it = covered ? change.unflushed_dirs.erase(it) : std::next(it);
    }
    if (change.unflushed_dirs.empty()) {
      Forget(change);
    } else {
      // Kept in the order they were made, which the newest-first undo depends on.
      pending.push_back(std::move(change));
    }
  }
  changes_ = std::move(pending);
  // Flushing a directory makes names durable, not content, so the snapshots stay. A file created
  // and written but flushed only through its directory comes back empty.
  if (!whole_file_system) return;
  for (auto it = files_.begin(); it != files_.end();) {
    it = it->first.volume().number() == device ? files_.erase(it) : std::next(it);
  }
}

// Expects the later changes to be undone already, so that the names stand as they did right after
// this one. A failure is added to the problems and the caller goes on with the next change.
void PowerCutFileSystem::Undo(const DirChange& change, Reverted* result) {
  auto fail = [&](const char* what, const std::string& path, int e) {
    result->problems += std::string(what) + " " + path + ": " + std::strerror(e) + "\n";
  };
  FileSystem& fs = target();
  switch (change.kind) {
    case Change::kCreate:
    case Change::kLink:
      if (const int e = fs.Unlink(change.path); e != 0) fail("unlink", change.path, e);
      break;
    case Change::kMakeDir: {
      // Whatever was made inside it goes with it.
      std::error_code ec;
      std::filesystem::remove_all(change.path, ec);
      if (ec) result->problems += "remove " + change.path + ": " + ec.message() + "\n";
      break;
    }
    case Change::kRename:
      // The moved file has to leave the name first, since a link can be made only where nothing
      // stands; then the replaced file returns from its aside link.
      if (const int e = fs.Rename(change.path2, change.path); e != 0) {
        fail("rename back", change.path2, e);
      } else if (!change.aside.empty()) {
        if (const int linked = fs.Link(change.aside, change.path2); linked != 0) {
          fail("link back", change.path2, linked);
        }
      }
      break;
    case Change::kRemoveDir: {
      // Only an empty directory is removed: it comes back empty, with its mode.
      int e = fs.MakeDir(change.path);
      int fd = -1;
      if (e == 0 && (e = fs.OpenDir(change.path, &fd)) == 0) {
        // MakeDir takes no mode, so the old one is set through a descriptor.
        e = fs.SetMode(fd, change.mode);
        fs.Close(fd);
      }
      if (e != 0) fail("mkdir", change.path, e);
      break;
    }
    case Change::kUnlink:
      // No aside link was made, so there is nothing to bring the file back from.
      if (change.aside.empty()) {
        fail("link back", change.path, ENOENT);
      } else if (const int e = fs.Link(change.aside, change.path); e != 0) {
        fail("link back", change.path, e);
      }
      break;
  }
  ++result->entries;
}

void PowerCutFileSystem::PutBackContent(const Unflushed& file, Reverted* result) {
  if (file.gone) return;
  FileSystem& fs = target();
  int fd = -1;
  int e = fs.Open(file.path, NoFollow(Intent::kReadWrite), &fd);
  if (IsMissingError(e)) return;  // removed, its removal not flushed: the undo brings it back
  FileInfo info;
  std::vector<char> now;
  if (e == 0) e = fs.StatFd(fd, &info);
  if (e == 0) e = ReadAll(fs, fd, &now);
  // Files that already match are not rewritten, so the count holds only those that lost something.
  // Their time is still put back below, as SetMTime may have been the only change.
  if (e == 0 && (now != file.content || info.mode != file.mode)) {
    e = WriteAll(fs, fd, file.content);
    if (e == 0) e = fs.SetMode(fd, file.mode);
    ++result->files;
  }
  if (fd >= 0) fs.Close(fd);
  // Writing the content back moved the time on: it goes back last.
  if (e == 0) e = fs.SetMTime(file.path, file.mtime, file.mtime_nsec);
  if (e != 0)
    result->problems += "content of " + file.path + " not put back: " + std::strerror(e) + "\n";
}

// The order matters. Contents go first, because snapshots carry the current names, which the undo
// then changes. The aside links go last, because the undo links files back from them. For a
// temporary file created, written and renamed over an old one without a flush, the content is
// emptied, the rename is reversed, the old file is linked back and the temporary name is removed.
PowerCutFileSystem::Reverted PowerCutFileSystem::RevertUnsynced() {
  std::lock_guard<std::mutex> lock(mu_);
  Reverted result;
  result.problems = std::move(problems_);
  problems_.clear();
  // Closed through the target, as Close of the double refuses while the power is off.
  for (int fd : open_fds_) target().Close(fd);
  open_fds_.clear();
  dir_paths_.clear();
  fd_paths_.clear();
  located_.clear();
  for (const auto& [id, file] : files_) PutBackContent(file, &result);
  files_.clear();
  for (auto it = changes_.rbegin(); it != changes_.rend(); ++it) Undo(*it, &result);
  for (DirChange& change : changes_) Forget(change);
  changes_.clear();
  // Counts and cuts start over, so the same double can serve another run; the setting of
  // SeparateDirectories is kept.
  count_ = 0;
  changing_ops_ = 0;
  cut_at_ = 0;
  cut_at_change_ = 0;
  off_ = false;
  return result;
}

int PowerCutFileSystem::Open(const std::string& path, OpenIntent intent, int* fd) {
  std::lock_guard<std::mutex> lock(mu_);
  // Only a create alters the disk, so other opens do not count as changes.
  const bool creates = intent.intent == Intent::kCreate;
  if (Off(creates)) return EIO;
  const int e = target().Open(path, intent, fd);
  if (e != 0) return e;
  open_fds_.insert(*fd);
  fd_paths_[*fd] = path;
  // A create succeeds only where nothing stood at the name.
  if (creates) {
    std::string dir;
    uint64_t device = 0;
    std::string full;
    if (Locate(path, &dir, &device, &full)) Record(Change::kCreate, {path}, "", full, "");
    FileInfo made;
    // The new file is watched from its empty state, so what is written later without a flush is
    // lost even when its name has been made durable.
    if (target().StatFd(*fd, &made) == 0) RememberFile(made, path, true);
  }
  return 0;
}

int PowerCutFileSystem::Close(int fd) {
  std::lock_guard<std::mutex> lock(mu_);
  // Left open while the power is off; RevertUnsynced closes it.
  if (Off(false)) return EIO;
  // The system reuses descriptor numbers, so a stale entry would tie the next file to this path.
  open_fds_.erase(fd);
  dir_paths_.erase(fd);
  fd_paths_.erase(fd);
  return target().Close(fd);
}

int PowerCutFileSystem::OpenDir(const std::string& dir, int* fd) {
  std::lock_guard<std::mutex> lock(mu_);
  if (Off(false)) return EIO;
  const int e = target().OpenDir(dir, fd);
  if (e == 0) {
    open_fds_.insert(*fd);
    // Stored resolved, so the *At operations can turn a descriptor and a name into a full path.
    dir_paths_[*fd] = Resolved(dir);
  }
  return e;
}

std::string PowerCutFileSystem::AtPath(int dir_fd, const std::string& name) {
  // Takes the lock for the lookup alone and releases it on return, because the operation called
  // next locks again.
  std::lock_guard<std::mutex> lock(mu_);
  const auto it = dir_paths_.find(dir_fd);
  if (it == dir_paths_.end() || it->second.empty()) return name;
  return Joined(it->second, name);
}

namespace {

// A name the *At operations take: one step inside the directory.
bool PlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." &&
         std::none_of(name.begin(), name.end(), [](char c) { return IsPathSeparator(c); });
}

}  // namespace

int PowerCutFileSystem::OpenAt(int dir_fd, const std::string& name, OpenIntent intent, int* fd) {
  // Refused before it is counted, so a bad name does not move the cut.
  if (!PlainName(name)) return EINVAL;
  return Open(AtPath(dir_fd, name), intent, fd);
}

int PowerCutFileSystem::UnlinkAt(int dir_fd, const std::string& name) {
  if (!PlainName(name)) return EINVAL;
  return Unlink(AtPath(dir_fd, name));
}

int PowerCutFileSystem::RenameAt(int from_dir, const std::string& from, int to_dir,
                                 const std::string& to) {
  if (!PlainName(from) || !PlainName(to)) return EINVAL;
  return Rename(AtPath(from_dir, from), AtPath(to_dir, to));
}

int PowerCutFileSystem::Read(int fd, void* buf, size_t n, size_t* got) {
  std::lock_guard<std::mutex> lock(mu_);
  if (Off(false)) return EIO;
  return target().Read(fd, buf, n, got);
}

int PowerCutFileSystem::Write(int fd, const void* buf, size_t n, size_t* put) {
  std::lock_guard<std::mutex> lock(mu_);
  if (Off(true)) return EIO;
  // The snapshot has to come before the write. If the write then fails, the snapshot still matches
  // and does no harm.
  Remember(fd);
  return target().Write(fd, buf, n, put);
}

int PowerCutFileSystem::ReadAt(int fd, int64_t offset, void* buf, size_t n, size_t* got) {
  std::lock_guard<std::mutex> lock(mu_);
  if (Off(false)) return EIO;
  return target().ReadAt(fd, offset, buf, n, got);
}

int PowerCutFileSystem::WriteAt(int fd, int64_t offset, const void* buf, size_t n, size_t* put) {
  std::lock_guard<std::mutex> lock(mu_);
  if (Off(true)) return EIO;
  Remember(fd);
  return target().WriteAt(fd, offset, buf, n, put);
}

int PowerCutFileSystem::CopyRange(int from, int to, size_t n, size_t* copied) {
  std::lock_guard<std::mutex> lock(mu_);
  *copied = 0;
  if (Off(true)) return EIO;
  // Copying from a/x to b/y fails as between two file systems, while a/x to a/y goes on. The call
  // has been counted by then.
  if (separate_ && Parent(Full(fd_paths_[from])) != Parent(Full(fd_paths_[to]))) return EXDEV;
  // Only the destination changes, so the source needs no snapshot.
  Remember(to);
  return target().CopyRange(from, to, n, copied);
}

int PowerCutFileSystem::Seek(int fd, int64_t offset) {
  std::lock_guard<std::mutex> lock(mu_);
  if (Off(false)) return EIO;
  return target().Seek(fd, offset);
}

int PowerCutFileSystem::Tell(int fd, int64_t* offset) {
  std::lock_guard<std::mutex> lock(mu_);
  if (Off(false)) return EIO;
  return target().Tell(fd, offset);
}

int PowerCutFileSystem::Size(int fd, int64_t* size) {
  std::lock_guard<std::mutex> lock(mu_);
  if (Off(false)) return EIO;
  return target().Size(fd, size);
}

int PowerCutFileSystem::Truncate(int fd, int64_t size) {
  std::lock_guard<std::mutex> lock(mu_);
  if (Off(true)) return EIO;
  Remember(fd);
  return target().Truncate(fd, size);
}

int PowerCutFileSystem::Sync(int fd) {
  std::lock_guard<std::mutex> lock(mu_);
  if (Off(true)) return EIO;
  FileInfo info;
  if (const int e = target().StatFd(fd, &info); e != 0) return e;
  // The content as it is now survives a cut, and the next write takes a new snapshot. The file's
  // name is not covered: a create or rename stays pending until its directory is flushed.
  files_.erase(info.id);
  return 0;
}

int PowerCutFileSystem::SetMode(int fd, unsigned mode) {
  std::lock_guard<std::mutex> lock(mu_);
  if (Off(true)) return EIO;
  Remember(fd);
  return target().SetMode(fd, mode);
}

int PowerCutFileSystem::Exists(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  if (Off(false)) return EIO;
  return target().Exists(path);
}

int PowerCutFileSystem::Stat(const std::string& path, FileInfo* info) {
  std::lock_guard<std::mutex> lock(mu_);
  if (Off(false)) return EIO;
  return target().Stat(path, info);
}

int PowerCutFileSystem::Unlink(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  if (Off(true)) return EIO;
  std::string dir;
  uint64_t device = 0;
  std::string full;
  FileInfo entry;
  // Without the entry or its directory there is nothing to record, so the call is passed on and
  // its own error is returned.
  if (EntryInfo(target(), path, &entry) != 0 || !Locate(path, &dir, &device, &full)) {
    return target().Unlink(path);
  }
  // Made while the name still exists, as afterwards there would be nothing to link from.
  const std::string aside = Aside(path);
  const int e = target().Unlink(path);
  if (e != 0) {
    if (!aside.empty()) target().Unlink(aside);
    return e;
  }
  // Unflushed content is now reached through the aside link: the revert restores it there, and the
  // undo then links the same file back to its name.
  Renamed(full, aside);
  Record(Change::kUnlink, {path}, aside, full, "");
  return 0;
}

int PowerCutFileSystem::Rename(const std::string& from, const std::string& to) {
  std::lock_guard<std::mutex> lock(mu_);
  if (Off(true)) return EIO;
  std::string dir;
  uint64_t device = 0;
  std::string full_from;
  std::string full_to;
  FileInfo src;
  FileInfo dst;
  if (EntryInfo(target(), from, &src) != 0 || !Locate(from, &dir, &device, &full_from) ||
      !Locate(to, &dir, &device, &full_to)) {
    return target().Rename(from, to);
  }
  // Compares resolved directories, so two spellings of one directory still count as the same.
  if (separate_ && Parent(full_from) != Parent(full_to)) return EXDEV;
  const bool replaces = EntryInfo(target(), to, &dst) == 0;
  // Two names of one file: rename changes nothing.
  if (replaces && dst.id == src.id) return target().Rename(from, to);
  const std::string aside = replaces ? Aside(to) : std::string();
  const int e = target().Rename(from, to);
  if (e != 0) {
    if (!aside.empty()) target().Unlink(aside);
    return e;
  }
  // The replaced file must give up the name in the book before the moved one takes it; the other
  // way round, both snapshots would end at the aside link.
  if (replaces) Renamed(full_to, aside);
  Renamed(full_from, full_to);
  Record(Change::kRename, {from, to}, aside, full_from, full_to);
  return 0;
}

int PowerCutFileSystem::Link(const std::string& from, const std::string& to) {
  std::lock_guard<std::mutex> lock(mu_);
  if (Off(true)) return EIO;
  if (separate_ && Resolved(Parent(from)) != Resolved(Parent(to))) return EXDEV;
  const int e = target().Link(from, to);
  std::string dir;
  uint64_t device = 0;
  std::string full;
  // A link adds an entry only in the directory of the new name, so that is the one whose flush
  // makes it durable.
  if (e == 0 && Locate(to, &dir, &device, &full)) Record(Change::kLink, {to}, "", full, "");
  return e;
}

int PowerCutFileSystem::SetMTime(const std::string& path, time_t mtime, long nsec) {
  std::lock_guard<std::mutex> lock(mu_);
  if (Off(true)) return EIO;
  // The snapshot holds the old time too, so an unflushed time change is reverted with the content.
  RememberPath(path);
  return target().SetMTime(path, mtime, nsec);
}

int PowerCutFileSystem::SyncDir(const std::string& dir) {
  std::lock_guard<std::mutex> lock(mu_);
  if (Off(true)) return EIO;
  FileInfo info;
  const int e = DirectoryThere(target(), dir, &info);
  // Resolved to the spelling that Record stored, or the flush would match no pending change.
  if (e == 0) Flushed(Resolved(dir), 0, false);
  return e;
}

int PowerCutFileSystem::MakeDir(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  if (Off(true)) return EIO;
  const int e = target().MakeDir(path);
  std::string dir;
  uint64_t device = 0;
  std::string full;
  // Pending on the parent directory: flushing the new directory itself does not make its name
  // durable.
  if (e == 0 && Locate(path, &dir, &device, &full)) Record(Change::kMakeDir, {path}, "", full, "");
  return e;
}

int PowerCutFileSystem::RemoveDir(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  if (Off(true)) return EIO;
  std::string dir;
  uint64_t device = 0;
  std::string full;
  const bool located = Locate(path, &dir, &device, &full);
  FileInfo was;
  // Looked up before the removal, when the mode can still be read; 0700 stands in when the lookup
  // fails.
  const bool looked = EntryInfo(target(), path, &was) == 0;
  const int e = target().RemoveDir(path);
  if (e == 0 && located) {
    Record(Change::kRemoveDir, {path}, "", full, "", looked ? was.mode : 0700u);
  }
  return e;
}

int PowerCutFileSystem::Space(const std::string& path, SpaceInfo* info) {
  std::lock_guard<std::mutex> lock(mu_);
  if (Off(false)) return EIO;
  return target().Space(path, info);
}

int PowerCutFileSystem::LockDir(const std::string& dir, int* fd) {
  std::lock_guard<std::mutex> lock(mu_);
  if (Off(false)) return EIO;
  const int e = target().LockDir(dir, fd);
  // Noted so that RevertUnsynced closes a lock descriptor the interrupted run left open.
  if (e == 0) open_fds_.insert(*fd);
  return e;
}

int PowerCutFileSystem::SyncFileSystem(const std::string& dir) {
  std::lock_guard<std::mutex> lock(mu_);
  if (Off(true)) return EIO;
  FileInfo info;
  const int e = DirectoryThere(target(), dir, &info);
  if (e == 0) Flushed("", info.id.volume().number(), true);
  return e;
}

}  // namespace upgrade::testing
