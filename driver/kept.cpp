#include "driver/kept.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "convert/dry_run.h"
#include "convert/installation.h"
#include "driver/record_text.h"
#include "driver/run_log.h"
#include "driver/stage_files.h"
#include "support/console.h"
#include "support/durable.h"
#include "support/file_ops.h"
#include "support/file_system.h"
#include "support/parallel_records.h"
#include "support/path_names.h"
#include "support/platform/process.h"
#include "support/stop.h"

namespace upgrade {
namespace {

constexpr const char* kMagic = "upgrade kept data 1\n";
constexpr const char* kTempListName = "list.tmp";
// The kept data is the running user's, whoever owns the data directory: the old user file is
// among it. The kept files keep their own owners and modes.
constexpr unsigned kKeptDirMode = 0700;
constexpr unsigned kListMode = 0600;
constexpr unsigned kWrittenByOthers = 0022;
constexpr int64_t kMaxListBytes = int64_t{64} << 20;
// A file of the data directory, which others may have replaced: never followed, never waited for.
constexpr OpenIntent kRead = NoFollow(Intent::kGuardedRead);
// The block a file's digest is read through: small, as several threads read at once.
constexpr size_t kDigestBlock = size_t{32} << 10;

// Beside the journal: the data directory's path, with the prefix of the data files' names where
// DataPath gives one.
std::string KeptDirName(const Installation& inst) {
  return inst.DataFile(kKeptDir);
}

std::string BaseName(const std::string& path) {
  return path.substr(DirectoryOf(path).size());
}

// A plain name of a directory: no separator ('\\' too on Windows), no NUL, not "." or "..", and
// on Windows no ':', which names a drive or another stream of a file.
bool PlainName(const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string::npos) {
    return false;
  }
  return std::none_of(name.begin(), name.end(), [](char c) {
    return IsPathSeparator(c) || (kNativePathStyle == PathStyle::kWindows && c == ':');
  });
}

// The program's own names in the data directory, with the prefix of the data files' names where
// DataPath gives one, and in any directory without it (a directory may be spelled another way):
// never a file of the installation. The log of runs records the undo too: it is never put back
// or removed.
bool OwnName(const Installation& inst, const std::string& path) {
  const std::string name = BaseName(path);
  const std::string prefix = BaseName(inst.DataFile(""));
  for (const std::string& own : {std::string(kJournalFile), std::string(kJournalFile) + ".tmp",
                                 std::string(kKeptDir), std::string(kLogFile)}) {
    if (name == own || name == prefix + own) return true;
  }
  return name.starts_with(kBackupPrefix) || name.starts_with(prefix + kBackupPrefix);
}

// The current time in UTC, from the standard library's calendar (no system's own call).
std::string Now() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return UtcText(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

// Owned by the running user or root, and writable by no one else: what this program made.
std::string NotOurs(const FileInfo& info) {
  const uint32_t user = RunningUserId();
  if (info.uid != user && info.uid != 0) {
    return "it belongs to uid " + std::to_string(info.uid) + ", not to the running user (uid " +
           std::to_string(user) + ") or root";
  }
  if ((info.mode & kWrittenByOthers) != 0) {
    char mode[16];
    std::snprintf(mode, sizeof mode, "%04o", info.mode);
    return std::string("others may write it (mode ") + mode + ")";
  }
  return "";
}

// What the file at `path` is now, never followed through a link. 0 or an errno value; a name that
// holds no regular file is ENOENT when missing, kNotRegularFile otherwise.
int StateOf(FileSystem& fs, const std::string& path, bool stoppable, std::span<char> block,
            FileState* state) {
  *state = {};
  int fd = -1;
  int e = fs.Open(path, kRead, &fd);
  if (IsMissingError(e)) return 0;
  if (e == ELOOP) return kNotRegularFile;
  if (e != 0) return e;
  FileInfo info;
  e = fs.StatFd(fd, &info);
  if (e == 0 && !info.is_regular) e = kNotRegularFile;
  int64_t size = 0;
  uint64_t digest = 0;
  if (e == 0) e = ContentDigest(fs, fd, stoppable, block, &size, &digest);
  fs.Close(fd);
  if (e != 0) return e;
  *state = {true, size, static_cast<int64_t>(info.mtime), info.mtime_nsec, digest};
  return 0;
}

int StateOf(FileSystem& fs, const std::string& path, bool stoppable, FileState* state) {
  std::vector<char> block(kDigestBlock);
  return StateOf(fs, path, stoppable, block, state);
}

// What each file of `files` is now (StateOf, into its `left`), on several threads where the file
// system takes calls from several at once: what a stage leaves is read whole, a hundred
// megabytes and more of a large installation, and the digests of one thread would be most of what
// keeping costs. 0, or the errno value of the first file in their order that failed, whose path
// is then in `*failed`.
int LeftStates(FileSystem& fs, const std::vector<KeptEntry*>& files, std::string* failed) {
  const unsigned threads = FileThreads(fs);
  const size_t slots = OrderedSlots(threads);
  std::vector<size_t> item(slots);
  std::vector<int> result(slots);
  size_t next = 0;
  int error = 0;
  OrderedWork work;
  work.make = [&](size_t slot, const std::function<bool()>&) {
    if (next == files.size()) return OrderedWork::Made::kNone;
    item[slot] = next++;
    return next == files.size() ? OrderedWork::Made::kLast : OrderedWork::Made::kItem;
  };
  work.work = [&](size_t slot) {
    // On the stack of the thread that reads: one block a thread, whatever the number of files.
    std::array<char, kDigestBlock> block;
    KeptEntry& f = *files[item[slot]];
    result[slot] = StateOf(fs, f.path, /*stoppable=*/false, block, &f.left);
  };
  work.finish = [&](size_t slot) {
    if (result[slot] == 0) return true;
    error = result[slot];
    *failed = files[item[slot]]->path;
    return false;
  };
  work.discard = [](size_t) {};
  RunInOrder(work, threads);
  return error;
}

// The kept directory opened, and checked on its descriptor: this program's, and the directory
// that a look at the name without following it found. 0 with `*fd` open, ENOENT when there is
// none, kForeignKept with `*why` set, or an errno value.
constexpr int kForeignKept = -1;
int OpenKeptDir(FileSystem& fs, const Installation& inst, int* fd, std::string* why) {
  const std::string dir = KeptDirName(inst);
  FileInfo named;
  int e = LookAtName(fs, dir, &named);
  if (e != 0) return e;
  if (!named.is_directory) {
    *why = "it is not a directory (a symbolic link, a file or another entry stands there)";
    return kForeignKept;
  }
  if (*why = NotOurs(named); !why->empty()) return kForeignKept;
  e = fs.OpenDir(dir, fd);
  if (e != 0) return e;
  FileInfo opened;
  e = fs.StatFd(*fd, &opened);
  if (e == 0 && IdentityOf(opened) != IdentityOf(named)) {
    *why = "it was replaced while it was looked at";
    e = kForeignKept;
  }
  if (e != 0) fs.Close(*fd);
  return e;
}

int OpenKeptDir(const Installation& inst, int* fd, std::string* why) {
  return OpenKeptDir(inst.fs(), inst, fd, why);
}

std::string Serialize(const KeptList& list) {
  std::string out = kMagic;
  PutText(out, "version", list.version);
  PutText(out, "time", list.time);
  for (const KeptEntry& f : list.files) {
    PutText(out, f.created ? "M" : "K", f.path);
    if (f.in_directory) {
      PutNumbers(out, "at", {f.directory.volume().number(), f.directory.file()});
    } else {
      out += "at none\n";
    }
    if (!f.created) {
      PutText(out, "name", f.name);
      PutNumbers(out, f.copied ? "copy" : "kept",
                 {f.kept.volume().number(), f.kept.file(), f.uid, f.gid, f.mode,
                  static_cast<uint64_t>(f.size), f.digest});
    }
    if (f.left.exists) {
      PutNumbers(out, "left",
                 {static_cast<uint64_t>(f.left.size), static_cast<uint64_t>(f.left.mtime),
                  static_cast<uint64_t>(f.left.mtime_nsec), f.left.digest});
    } else {
      out += "left none\n";
    }
  }
  out += "end " + std::to_string(list.files.size()) + "\n";
  return out;
}

bool Parse(const std::string& in, KeptList* list) {
  if (!in.starts_with(kMagic)) return false;
  size_t at = std::strlen(kMagic);
  std::string tag;
  std::string value;
  if (!GetText(in, &at, &tag, &list->version) || tag != "version") return false;
  if (!GetText(in, &at, &tag, &list->time) || tag != "time") return false;
  uint64_t n[7] = {};
  list->files.clear();
  while (at < in.size() && in.compare(at, 4, "end ") != 0) {
    KeptEntry f;
    if (!GetText(in, &at, &tag, &f.path) || (tag != "K" && tag != "M")) return false;
    f.created = tag == "M";
    if (in.compare(at, 8, "at none\n") == 0) {
      at += 8;
    } else if (GetNumbers(in, &at, "at", 2, n)) {
      f.in_directory = true;
      f.directory = FileId(VolumeId(n[0]), n[1]);
    } else {
      return false;
    }
    if (!f.created) {
      if (!GetText(in, &at, &tag, &f.name) || tag != "name") return false;
      f.copied = in.compare(at, 5, "copy ") == 0;
      if (!GetNumbers(in, &at, f.copied ? "copy" : "kept", 7, n)) return false;
      if (n[2] > UINT32_MAX || n[3] > UINT32_MAX || n[4] > 07777 ||
          n[5] > static_cast<uint64_t>(INT64_MAX)) {
        return false;
      }
      f.kept = FileId(VolumeId(n[0]), n[1]);
      f.uid = static_cast<uint32_t>(n[2]);
      f.gid = static_cast<uint32_t>(n[3]);
      f.mode = static_cast<unsigned>(n[4]);
      f.size = static_cast<int64_t>(n[5]);
      f.digest = n[6];
    }
    if (in.compare(at, 10, "left none\n") == 0) {
      at += 10;
    } else if (GetNumbers(in, &at, "left", 4, n)) {
      if (n[0] > static_cast<uint64_t>(INT64_MAX) || n[2] >= 1000000000) return false;
      f.left = {true, static_cast<int64_t>(n[0]), static_cast<int64_t>(n[1]),
                static_cast<long>(n[2]), n[3]};
    } else {
      return false;
    }
    list->files.push_back(std::move(f));
  }
  return in.substr(at) == "end " + std::to_string(list->files.size()) + "\n";
}

// Empty when the entry names a file of the installation and, for a kept file, a plain name of
// the kept directory; else why not. A file of the installation is farlon.dat (or its temporary)
// in the root, a file of the data directory, or a file in the directory that it was kept or
// created in (a base directory: the base records that name it change their layout through the
// chain, so the directory is known by the identity the list recorded).
// A directory that cannot be looked at says nothing either way: `*unreadable` is set then.
std::string Unfit(const Installation& inst, const KeptEntry& f, std::set<std::string_view>* names,
                  bool* unreadable) {
  const std::string shown = Shown(f.path);
  const std::string no = "it names " + shown + ", which is no file of this installation";
  if (f.path.empty() || f.path.find('\0') != std::string::npos) return no;
  const std::string dir = DirectoryOf(f.path);
  const std::string name = BaseName(f.path);
  if (!PlainName(name) || OwnName(inst, f.path)) return no;
  const bool root =
      f.path == inst.RootFile(kConfigFile) || f.path == inst.RootFile(kConfigTempFile);
  if (!root && dir != inst.DataDir()) {
    // No step back out of a directory, which could lead anywhere.
    for (size_t from = 0; from < dir.size();) {
      size_t slash = from;
      while (slash < dir.size() && !IsPathSeparator(dir[slash])) ++slash;
      if (slash - from == 2 && dir.compare(from, 2, "..") == 0) return no;
      from = slash + 1;
    }
    FileInfo info;
    const int e = dir.empty() ? ENOENT : inst.fs().Stat(DirectoryName(dir), &info);
    if (e != 0 && !IsMissingError(e) && e != ENOTDIR) {
      *unreadable = true;
      return "the directory of " + shown + " cannot be looked at: " + std::strerror(e);
    }
    if (e != 0 || dir == KeptDirectory(inst) || !f.in_directory || !info.is_directory ||
        IdentityOf(info) != f.directory) {
      return no;
    }
  }
  if (f.created) return "";
  if (!PlainName(f.name) || f.name == kKeptListName || f.name == kTempListName ||
      !names->insert(f.name).second) {
    return "it names " + Shown(f.name) + " as a kept file, which is none of " + kKeptDir;
  }
  return "";
}

}  // namespace

std::string KeptDirectory(const Installation& inst) {
  return KeptDirName(inst) + "/";
}

std::string KeptListPath(const Installation& inst) {
  return KeptDirectory(inst) + kKeptListName;
}

const KeptEntry* KeptList::Find(const std::string& path) const {
  for (const KeptEntry& f : files) {
    if (f.path == path) return &f;
  }
  return nullptr;
}

namespace {

// The paths of the list's entries, to look them up by: Find reads the entries one by one, which
// a stage of thousands of files would do for each of them. The views hold while the entries
// neither change nor move.
std::unordered_set<std::string_view> PathsOf(const KeptList& list) {
  std::unordered_set<std::string_view> paths;
  paths.reserve(list.files.size());
  for (const KeptEntry& f : list.files) paths.insert(f.path);
  return paths;
}

}  // namespace

uint64_t KeptList::Bytes() const {
  uint64_t bytes = 0;
  for (const KeptEntry& f : files) {
    if (!f.created) bytes += static_cast<uint64_t>(f.size);
  }
  return bytes;
}

KeptRead ReadKept(const Installation& inst, KeptList* list, std::string* why, bool* leftover) {
  FileSystem& fs = inst.fs();
  if (leftover != nullptr) *leftover = false;
  const std::string shown = "the kept data " + Shown(KeptDirName(inst));
  int dir_fd = -1;
  std::string foreign;
  int e = OpenKeptDir(inst, &dir_fd, &foreign);
  if (IsMissingError(e)) return KeptRead::kNone;
  if (e == kForeignKept) {
    *why = shown + " is none of this program's: " + foreign;
    return KeptRead::kUnusable;
  }
  if (e != 0) {
    *why = shown + " cannot be looked at: " + std::strerror(e);
    return KeptRead::kUnreadable;
  }
  int fd = -1;
  e = fs.OpenAt(dir_fd, kKeptListName, kRead, &fd);
  fs.Close(dir_fd);
  if (IsMissingError(e)) {
    if (leftover != nullptr) *leftover = true;
    return KeptRead::kNone;
  }
  const std::string list_shown = "its list " + Shown(KeptListPath(inst));
  if (e == ELOOP) {
    *why = shown + " cannot be used: " + list_shown + " is a symbolic link";
    return KeptRead::kUnusable;
  }
  if (e != 0) {
    *why = shown + " cannot be used: " + list_shown + " cannot be opened: " + std::strerror(e);
    return KeptRead::kUnreadable;
  }
  FileInfo info;
  std::string text;
  e = fs.StatFd(fd, &info);
  if (e == 0 && !info.is_regular) {
    foreign = "it is not a regular file";
  } else if (e == 0) {
    foreign = NotOurs(info);
  }
  int64_t size = 0;
  if (e == 0 && foreign.empty()) e = fs.Size(fd, &size);
  if (e == 0 && foreign.empty() && (size < 0 || size > kMaxListBytes)) foreign = "it is too large";
  if (e == 0 && foreign.empty()) {
    text.resize(static_cast<size_t>(size));
    size_t got = 0;
    e = fs.ReadAt(fd, 0, text.data(), text.size(), &got);
    if (e == 0 && got != text.size()) e = EIO;
  }
  fs.Close(fd);
  if (e != 0) {
    *why = shown + " cannot be used: " + list_shown + " cannot be read: " + std::strerror(e);
    return KeptRead::kUnreadable;
  }
  if (!foreign.empty()) {
    *why = shown + " cannot be used: " + list_shown + " is none of this program's: " + foreign;
    return KeptRead::kUnusable;
  }
  const bool parsed = Parse(text, list);
  // Parsed, the text is only memory held while the entries are looked at.
  std::string().swap(text);
  if (!parsed) {
    *why = shown + " cannot be used: " + list_shown + " is damaged";
    return KeptRead::kUnusable;
  }
  // Views of the entries' own strings, which stay put while they are looked at.
  std::set<std::string_view> names;
  std::set<std::string_view> paths;
  for (const KeptEntry& f : list->files) {
    bool unreadable = false;
    std::string unfit = Unfit(inst, f, &names, &unreadable);
    if (unreadable) {
      *why = shown + " cannot be used: " + unfit;
      return KeptRead::kUnreadable;
    }
    if (unfit.empty() && !paths.insert(f.path).second)
      unfit = "it names " + Shown(f.path) + " twice";
    if (!unfit.empty()) {
      *why = shown + " cannot be used: " + list_shown + " is none of this program's: " + unfit;
      return KeptRead::kUnusable;
    }
  }
  return KeptRead::kOk;
}

std::string KeptFilesProblem(const Installation& inst, const KeptList& list, bool* interrupted) {
  FileSystem& fs = inst.fs();
  int dir_fd = -1;
  std::string why;
  if (const int e = OpenKeptDir(inst, &dir_fd, &why); e != 0) {
    return why.empty() ? Shown(KeptDirName(inst)) + " cannot be opened: " + std::strerror(e)
                       : Shown(KeptDirName(inst)) + " is none of this program's: " + why;
  }
  for (const KeptEntry& f : list.files) {
    if (f.created) continue;
    const std::string shown =
        "the kept file " + Shown(KeptDirectory(inst) + f.name) + " of " + Shown(f.path);
    int fd = -1;
    int e = fs.OpenAt(dir_fd, f.name, kRead, &fd);
    if (e != 0) {
      why = shown + (IsMissingError(e) ? " is missing"
                     : e == ELOOP      ? " is a symbolic link"
                                       : " cannot be opened: " + std::string(std::strerror(e)));
      break;
    }
    FileInfo info;
    e = fs.StatFd(fd, &info);
    if (e == 0 && (!info.is_regular || IdentityOf(info) != f.kept || info.uid != f.uid ||
                   info.gid != f.gid || info.mode != f.mode || info.size != f.size)) {
      why = shown + " is no longer the file that was kept";
    }
    if (e == 0 && why.empty() && f.copied) {
      int64_t size = 0;
      uint64_t digest = 0;
      e = ContentDigest(fs, fd, /*stoppable=*/true, &size, &digest);
      if (e == EINTR && StopRequested()) {
        fs.Close(fd);
        fs.Close(dir_fd);
        if (interrupted != nullptr) *interrupted = true;
        return "";
      }
      if (e == 0 && (size != f.size || digest != f.digest)) {
        why = shown + " is no longer the file that was kept";
      }
    }
    if (e != 0 && why.empty()) why = shown + " cannot be read: " + std::strerror(e);
    fs.Close(fd);
    if (!why.empty()) break;
  }
  fs.Close(dir_fd);
  return why;
}

std::vector<std::string> ChangedSinceKept(const Installation& inst, const KeptList& list,
                                          bool* interrupted) {
  std::vector<std::string> changed;
  for (const KeptEntry& f : list.files) {
    FileState now;
    const int e = StateOf(inst.fs(), f.path, /*stoppable=*/true, &now);
    if (e == EINTR && StopRequested()) {
      if (interrupted != nullptr) *interrupted = true;
      return {};
    }
    if (e != 0 || now != f.left) changed.push_back(f.path);
  }
  return changed;
}

IoStatus RemoveKeptDirectory(const Installation& inst) {
  FileSystem& fs = inst.fs();
  const std::string dir = KeptDirName(inst);
  // Removed only through the directory checked to be this program's (OpenKeptDir): the data
  // directory may be writable by others, and a link put at the name would otherwise have the
  // files of any directory it leads to removed, root's included.
  int dir_fd = -1;
  std::string why;
  int e = OpenKeptDir(inst, &dir_fd, &why);
  if (IsMissingError(e)) return {};
  if (e == kForeignKept) e = EPERM;
  if (e != 0) return IoError{IoAction::kRemove, e, dir};
  auto fail = [&](IoAction action, int err, const std::string& path) {
    fs.Close(dir_fd);
    return IoStatus(IoError{action, err, path});
  };
  // The names alone come from the path: each is looked at and removed through `dir_fd`.
  std::vector<std::string> names;
  if (e = fs.ListDir(dir, &names); e != 0) return fail(IoAction::kRemove, e, dir);
  // The list goes first: kept files without it are only ever removed.
  std::stable_partition(names.begin(), names.end(),
                        [](const std::string& name) { return name == kKeptListName; });
  for (const std::string& name : names) {
    const std::string path = KeptDirectory(inst) + name;
    // Only what this program makes there: regular files. The directory is its own, so nothing
    // else is expected; whatever is, stays, and keeps the directory.
    int fd = -1;
    FileInfo info;
    if (fs.OpenAt(dir_fd, name, Intent::kEntry, &fd) != 0) continue;
    e = fs.StatFd(fd, &info);
    fs.Close(fd);
    if (e != 0 || !info.is_regular) continue;
    if (e = fs.UnlinkAt(dir_fd, name); e != 0 && !IsMissingError(e)) {
      return fail(IoAction::kRemove, e, path);
    }
    if (name == kKeptListName) {
      if (e = fs.SyncDir(KeptDirectory(inst)); e != 0) return fail(IoAction::kFlush, e, dir);
    }
  }
  // Closed first: on Windows a directory removed while a handle holds it lingers until the handle
  // is closed, and its name with it.
  fs.Close(dir_fd);
  e = fs.RemoveDir(dir);
  if (e != 0 && !IsMissingError(e)) return IoError{IoAction::kRemove, e, dir};
  if (e = fs.SyncDir(inst.DataDir()); e != 0) {
    return IoError{IoAction::kFlush, e, DirectoryName(inst.DataDir())};
  }
  return {};
}

void RemoveKeptLeftovers(const Installation& inst, Console& console) {
  KeptList list;
  std::string why;
  bool leftover = false;
  if (ReadKept(inst, &list, &why, &leftover) != KeptRead::kNone || !leftover) return;
  if (const IoStatus removed = RemoveKeptDirectory(inst); !removed.ok()) {
    console.TellProblem("UNABLE TO REMOVE " + Shown(removed.error().path) +
                        ", left by an earlier run: " + std::strerror(removed.error().error));
  }
}

IoStatus ForgetKept(const Installation& inst) {
  return RemoveKeptDirectory(inst);
}

std::string KeptDescription(const Installation& inst, const KeptList& list) {
  return "kept data from version " + list.version + " (" + SizeText(list.Bytes()) + ", kept " +
         list.time + ") in " + Shown(KeptDirName(inst));
}

KeepNeed WhatARunKeeps(const Installation& inst, const Chain& chain, bool password_mode) {
  KeptList list;
  std::string why;
  const bool listed = ReadKept(inst, &list, &why) == KeptRead::kOk;
  std::set<std::string> seen;
  KeepNeed need;
  auto count = [&](std::span<const Conversion* const> conversions, bool records_version) {
    const StageFileList files = StageFiles(inst, conversions, records_version);
    for (const StageFile& f : files.files) {
      // A temporary name holds what an earlier run left, if anything: removed, not converted.
      if (!f.exists || f.temporary || !seen.insert(f.path).second) continue;
      if (listed && list.Find(f.path) != nullptr) continue;
      FileInfo info;
      if (inst.fs().Stat(f.path, &info) != 0 || !info.is_regular) continue;
      need.files += 1;
      need.bytes += static_cast<uint64_t>(info.size);
    }
  };
  if (password_mode) {
    if (chain.password != nullptr) {
      const Conversion* const conversions[] = {chain.password};
      count(conversions, false);
    }
    return need;
  }
  std::string version = inst.Version();
  for (const Stage& stage : chain.stages) {
    if (!StartsAt(stage, version) || !Available(stage)) continue;
    count(stage.conversions, !std::string_view(stage.next).empty());
    version = stage.next;
  }
  return need;
}

namespace {

IoStatus WriteList(FileSystem& fs, const Installation& inst, const KeptList& list) {
  const std::string text = Serialize(list);
  return ReplaceFileDurably(fs, KeptListPath(inst), KeptDirectory(inst) + kTempListName,
                            ConstBytes(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
                            FileOwner{.mode = kListMode});
}

// Brings farlon.dat's entry of `list` up to what the file holds now (its version has just been
// recorded) and writes the list again where that changed it.
IoStatus RecordConfigIn(FileSystem& fs, const Installation& inst, KeptList& list) {
  const std::string config = inst.RootFile(kConfigFile);
  for (KeptEntry& f : list.files) {
    if (f.path != config) continue;
    FileState now;
    if (const int e = StateOf(fs, config, /*stoppable=*/false, &now); e != 0) {
      return IoError{IoAction::kRead, e, config};
    }
    if (now == f.left) return {};
    f.left = now;
    return WriteList(fs, inst, list);
  }
  return {};
}

}  // namespace

IoStatus RecordConfigState(FileSystem& fs, const Installation& inst, const Journal& journal) {
  bool kept = false;
  for (const JournalEntry& f : journal.files) kept = kept || f.path == KeptListPath(inst);
  if (!kept) return {};
  KeptList list;
  std::string why;
  if (ReadKept(inst, &list, &why) != KeptRead::kOk) return {};
  return RecordConfigIn(fs, inst, list);
}

IoStatus Keeper::Recorded(FileSystem& fs) {
  // The list is the one Keep wrote a moment ago, under the run's lock: farlon.dat's entry is
  // brought up to date in memory and the list written again, not read back and parsed (a second
  // copy of a list of thousands of files, and a look at each one's directory).
  if (!had_list_) return {};
  return RecordConfigIn(fs, inst_, list_);
}

IoStatus Keeper::Prepare(const std::vector<StageFile>& stage_files,
                         std::vector<StageFile>* journal_files, std::string* why) {
  FileSystem& fs = inst_.fs();
  const std::string dir = KeptDirName(inst_);
  names_.clear();
  bool leftover = false;
  switch (ReadKept(inst_, &list_, why, &leftover)) {
    case KeptRead::kUnusable:
    case KeptRead::kUnreadable:
      return IoError{IoAction::kBackUp, EPERM, dir};
    case KeptRead::kOk:
      had_list_ = true;
      break;
    case KeptRead::kNone:
      had_list_ = false;
      list_ = {};
      break;
  }
  // What a stage that was put back left there: names that no list keeps.
  std::vector<std::string> present;
  if (had_list_ || leftover) {
    if (const int e = fs.ListDir(dir, &present); e != 0) return IoError{IoAction::kBackUp, e, dir};
  }
  std::set<std::string> listed = {kKeptListName};
  for (const KeptEntry& f : list_.files) {
    if (!f.created) listed.insert(f.name);
  }
  for (const std::string& name : present) {
    if (listed.count(name) != 0) continue;
    const std::string path = KeptDirectory(inst_) + name;
    FileInfo info;
    int e = LookAtName(fs, path, &info);
    if (e == 0 && !info.is_regular) e = kNotRegularFile;
    if (e == 0) e = fs.Unlink(path);
    if (e != 0 && !IsMissingError(e)) return IoError{IoAction::kBackUp, e, path};
  }
  journal_files->clear();
  // A kept file is named as the file it keeps, and where two share a name, the later one with a
  // number after it: the names a run keeps under do not depend on which files it finds changed.
  std::set<std::string> taken = {kKeptListName, kTempListName};
  for (const KeptEntry& f : list_.files) {
    if (!f.created) taken.insert(f.name);
  }
  const std::unordered_set<std::string_view> already_kept = PathsOf(list_);
  for (const StageFile& f : stage_files) {
    // What a temporary name holds is an earlier run's leftover, which the stage removes: none of
    // the installation's data.
    if (!f.exists || f.temporary || already_kept.count(f.path) != 0 || names_.count(f.path) != 0) {
      continue;
    }
    std::string name = BaseName(f.path);
    for (uint64_t n = 2; taken.count(name) != 0; ++n)
      name = BaseName(f.path) + "." + std::to_string(n);
    taken.insert(name);
    names_[f.path] = name;
    // The journal keeps a file written through a symbolic link by the path of the file it names.
    std::string target;
    if (f.link && fs.LinkTarget(f.path, &target) == 0 && names_.count(target) == 0) {
      names_[target] = name;
    }
    StageFile kept;
    kept.path = KeptDirectory(inst_) + name;
    kept.temporary = true;
    journal_files->push_back(std::move(kept));
  }
  StageFile listed_file;
  listed_file.path = KeptListPath(inst_);
  listed_file.exists = had_list_;
  journal_files->push_back(std::move(listed_file));
  return {};
}

namespace {

// A copy of the journal's backup of `j` at `to`, flushed, with the backup's owner, mode and time.
int CopyBackup(FileSystem& fs, const JournalEntry& j, const std::string& to, FileInfo* made,
               uint64_t* digest) {
  int fd = -1;
  int e = fs.Open(j.backup, kRead, &fd);
  if (e != 0) return e;
  FileInfo info;
  e = fs.StatFd(fd, &info);
  if (e == 0 && IdentityOf(info) != j.kept) e = kChangedDuringRun;
  int64_t size = 0;
  if (e == 0) e = CopyFileAs(fs, fd, info, to, /*flush=*/true, made, &size, digest);
  fs.Close(fd);
  return e;
}

}  // namespace

void AfterRollBack(const Installation& inst, const Journal& journal, Console& console) {
  for (const JournalEntry& f : journal.files) {
    if (f.path != KeptListPath(inst) || f.backed_up) continue;
    if (const IoStatus removed = RemoveKeptDirectory(inst); !removed.ok()) {
      console.TellProblem("UNABLE TO REMOVE " + Shown(removed.error().path) + ": " +
                          std::strerror(removed.error().error) + " (the next run removes it)");
    }
    return;
  }
}

IoStatus Keeper::MakeKeptDirectory(FileSystem& fs, bool* ready, bool* made) const {
  const std::string dir = KeptDirName(inst_);
  if (*ready) return {};
  if (PathPresent(fs, dir) == 1) {
    // An earlier stage's, or a link or a directory someone else put there since Prepare found
    // none: the backups and the list go only into one that is this program's.
    int fd = -1;
    std::string why;
    int e = OpenKeptDir(fs, inst_, &fd, &why);
    if (e == 0) fs.Close(fd);
    if (e == kForeignKept) e = EPERM;
    if (e != 0) return IoError{IoAction::kBackUp, e, dir};
    *ready = true;
    return {};
  }
  // Made fresh: mkdir never follows a name that is there, and fails on one.
  if (const int e = fs.MakeDir(dir); e != 0) return IoError{IoAction::kCreate, e, dir};
  *ready = true;
  *made = true;
  // Its mode is set on a descriptor of the directory just made: a link put at the name since
  // would have the mode of the directory it leads to set, root's own included.
  FileInfo named;
  int e = LookAtName(fs, dir, &named);
  if (e == 0 && !named.is_directory) e = EPERM;
  int fd = -1;
  if (e == 0) e = fs.OpenDir(dir, &fd);
  if (e == 0) {
    FileInfo opened;
    e = fs.StatFd(fd, &opened);
    if (e == 0 && (IdentityOf(opened) != IdentityOf(named) || opened.uid != RunningUserId())) {
      e = EPERM;
    }
    if (e == 0) e = fs.SetMode(fd, kKeptDirMode);
    fs.Close(fd);
  }
  if (e != 0) return IoError{IoAction::kCreate, e, dir};
  return {};
}

IoStatus Keeper::Keep(FileSystem& fs, const Journal& journal, std::string_view entry) {
  const std::string kept_dir = KeptDirectory(inst_);
  // Taken, not copied: a stage whose keeping fails is put back, and the next stage's Prepare
  // reads the list again.
  KeptList list = std::move(list_);
  // Room for an entry per file of the journal: the entries do not move while `listed` looks at
  // them, nor are they held twice while the vector grows.
  list.files.reserve(list.files.size() + journal.files.size());
  const std::unordered_set<std::string_view> listed = PathsOf(list);
  // Views of the journal's paths, which stay put for the whole of this.
  std::set<std::string_view> touched;
  bool dir_ready = false;
  bool made_dir = false;
  for (const JournalEntry& j : journal.files) {
    if (DirectoryOf(j.path) == kept_dir) continue;
    if (listed.count(j.path) != 0) {
      touched.insert(j.path);
      continue;
    }
    FileInfo now;
    const int looked = LookAtName(fs, j.path, &now);
    if (looked != 0 && !IsMissingError(looked)) return IoError{IoAction::kLook, looked, j.path};
    const bool present = looked == 0;
    KeptEntry f;
    f.path = j.path;
    f.in_directory = j.in_directory;
    f.directory = j.directory;
    if (!j.backed_up) {
      // Made by the stage: an undo removes it.
      if (!present || !now.is_regular) continue;
      f.created = true;
    } else {
      // A file replaced through a rename that is still the file kept was not replaced; farlon.dat
      // is, by its version, after this.
      if (!j.copied && present && IdentityOf(now) == j.kept &&
          j.path != inst_.RootFile(kConfigFile)) {
        continue;
      }
      if (const IoStatus made = MakeKeptDirectory(fs, &dir_ready, &made_dir); !made.ok())
        return made;
      // Without a name: a temporary one's leftover, not kept.
      const auto name = names_.find(j.path);
      if (name == names_.end()) continue;
      f.name = name->second;
      const std::string to = kept_dir + f.name;
      // Only a regular file is kept (a link planted at a name the stage creates is not), and one
      // with names elsewhere (a snapshot in hard links, a name planted to share an outside file)
      // as a copy of its own: the kept data shares no file with anything outside it.
      FileInfo backup;
      if (const int e = LookAtName(fs, j.backup, &backup); e != 0) {
        return IoError{IoAction::kBackUp, e, j.path};
      }
      if (!backup.is_regular) continue;
      FileInfo made;
      int e = backup.links > 1 ? EXDEV : fs.Link(j.backup, to);
      if (e == 0) e = LookAtName(fs, to, &made);
      if (e == 0 && IdentityOf(made) != j.kept) e = kChangedDuringRun;
      f.copied = j.copied;
      f.kept = j.kept;
      f.digest = j.copied ? j.digest : 0;
      if (e == EXDEV) {
        // Or the kept directory on a file system of its own (something mounted there): a copy
        // of the backup, which the journal verified when it made it.
        e = CopyBackup(fs, j, to, &made, &f.digest);
        f.copied = true;
        f.kept = IdentityOf(made);
      }
      if (e != 0) return IoError{IoAction::kBackUp, e, j.path};
      f.uid = made.uid;
      f.gid = made.gid;
      f.mode = made.mode;
      f.size = made.size;
    }
    touched.insert(j.path);
    list.files.push_back(std::move(f));
  }
  if (list.files.empty()) {
    list_ = std::move(list);
    return {};
  }
  if (const IoStatus made = MakeKeptDirectory(fs, &dir_ready, &made_dir); !made.ok()) return made;
  std::vector<KeptEntry*> left;
  for (KeptEntry& f : list.files) {
    if (touched.count(f.path) != 0) left.push_back(&f);
  }
  std::string failed;
  if (const int e = LeftStates(fs, left, &failed); e != 0) {
    return IoError{IoAction::kRead, e, failed};
  }
  if (!had_list_) {
    list.version = std::string(entry);
    list.time = Now();
  }
  if (const IoStatus written = WriteList(fs, inst_, list); !written.ok()) return written;
  // A directory made now is on disk with its entry in the data directory.
  if (made_dir) {
    if (const int e = fs.SyncDir(inst_.DataDir()); e != 0) {
      return IoError{IoAction::kFlush, e, DirectoryName(inst_.DataDir())};
    }
  }
  list_ = std::move(list);
  had_list_ = true;
  return {};
}

UndoOutcome UndoKept(const Installation& inst, const KeptList& list, Console& console,
                     IoError* error) {
  FileSystem& fs = inst.fs();
  const std::string kept_dir = KeptDirectory(inst);
  // Every name the undo changes, in the journal: each file of the list, each kept file (renamed
  // into place), the temporary name a copy back across file systems goes through, and the list.
  std::vector<StageFile> files;
  auto add = [&](const std::string& path, bool temporary) {
    StageFile f;
    f.path = path;
    f.exists = PathPresent(fs, path) == 1;
    f.temporary = temporary;
    files.push_back(std::move(f));
  };
  for (const KeptEntry& f : list.files) {
    add(f.path, false);
    if (f.created) continue;
    add(kept_dir + f.name, false);
    add(f.path + kRestoreSuffix, true);
  }
  add(KeptListPath(inst), false);
  Journal journal;
  journal.undo = true;
  if (const IoStatus begun = BeginJournal(inst, inst.Version(), files, &journal); !begun.ok()) {
    *error = begun.error();
    return UndoOutcome::kFailed;
  }

  // The kept files are taken from the directory checked to be this program's, through its
  // descriptor: the checks of the kept files (KeptFilesProblem) were made there, and a link put
  // at its name meanwhile would have files of anyone's choosing put in the installation.
  int kept_fd = -1;
  std::string foreign;
  if (int e = OpenKeptDir(inst, &kept_fd, &foreign); e != 0) {
    *error = {IoAction::kReplace, e == kForeignKept ? EPERM : e, KeptDirName(inst)};
    return RollBack(inst, journal, console) ? UndoOutcome::kFailed : UndoOutcome::kStuck;
  }
  bool ok = true;
  std::set<std::string> dirs = {kept_dir, inst.DataDir()};
  for (const KeptEntry& f : list.files) {
    if (StopRequested()) {
      ok = false;
      break;
    }
    dirs.insert(DirectoryOf(f.path));
    int e = 0;
    if (f.created) {
      e = fs.Unlink(f.path);
      if (IsMissingError(e)) e = 0;
      if (e != 0) *error = {IoAction::kRemove, e, f.path};
    } else {
      // Into the directory the file was kept from, which a link put at its name meanwhile is not.
      int to_dir = -1;
      e = fs.OpenDir(DirectoryOf(f.path), &to_dir);
      if (e == 0) {
        FileInfo at;
        e = fs.StatFd(to_dir, &at);
        if (e == 0 && f.in_directory && IdentityOf(at) != f.directory) e = kChangedDuringRun;
        if (e == 0) e = fs.RenameAt(kept_fd, f.name, to_dir, BaseName(f.path));
        fs.Close(to_dir);
      }
      if (e == EXDEV) {
        // Another file system: a copy beside the file, with the kept file's owner, mode and
        // time, renamed over it.
        const std::string temp = f.path + kRestoreSuffix;
        int fd = -1;
        e = fs.OpenAt(kept_fd, f.name, kRead, &fd);
        FileInfo info;
        if (e == 0) e = fs.StatFd(fd, &info);
        if (e == 0 && IdentityOf(info) != f.kept) e = kChangedDuringRun;
        FileInfo made;
        int64_t size = 0;
        uint64_t digest = 0;
        if (e == 0) e = CopyFileAs(fs, fd, info, temp, /*flush=*/true, &made, &size, &digest);
        if (fd >= 0) fs.Close(fd);
        if (e == 0) {
          e = fs.Rename(temp, f.path);
          if (e != 0) fs.Unlink(temp);
        }
      }
      if (e != 0) *error = {IoAction::kReplace, e, f.path};
    }
    if (e != 0) {
      ok = false;
      break;
    }
  }
  if (ok) {
    if (const IoStatus flushed = FlushFileSystems(fs, dirs); !flushed.ok()) {
      *error = flushed.error();
      ok = false;
    }
  }
  // The commit: once the list's removal is on disk, nothing is kept, and the undo is done.
  if (ok && !StopRequested()) {
    int e = fs.UnlinkAt(kept_fd, kKeptListName);
    if (e == 0) e = fs.SyncDir(kept_dir);
    if (e != 0) {
      *error = {IoAction::kRemove, e, KeptListPath(inst)};
      ok = false;
    }
  } else if (ok) {
    ok = false;
  }
  fs.Close(kept_fd);
  if (!ok) {
    if (!RollBack(inst, journal, console)) return UndoOutcome::kStuck;
    return StopRequested() ? UndoOutcome::kInterrupted : UndoOutcome::kFailed;
  }
  // Committed: whatever fails from here on, a later run finishes it.
  if (const IoStatus ended = EndJournal(inst, journal, /*version_recorded=*/true, console);
      !ended.ok()) {
    console.TellProblem(FailureMessage(ended.error(), ended.error().path) + ": " +
                        std::strerror(ended.error().error) + " (the next run removes it)");
    return UndoOutcome::kDone;
  }
  if (const IoStatus removed = RemoveKeptDirectory(inst); !removed.ok()) {
    console.TellProblem("UNABLE TO REMOVE " + Shown(removed.error().path) + ": " +
                        std::strerror(removed.error().error) + " (the next run removes it)");
  }
  return UndoOutcome::kDone;
}

}  // namespace upgrade
