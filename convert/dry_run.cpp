#include "convert/dry_run.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "support/file_ops.h"
#include "support/record_stream.h"

namespace upgrade {
namespace {

// `source` holds what `path` will hold when the run looks at it (see DryRun::Source); empty for
// a file that will not exist.
Look LookAtSource(FileSystem& fs, const std::string& path, const std::string& source) {
  Look look;
  look.path = path;
  if (source.empty()) return look;
  FileInfo info;
  if (const int e = fs.Stat(source, &info); e != 0) {
    // One that cannot be looked at (a directory above it that this user may not search) is
    // there for all the check knows, and a run could not open it: never taken for a missing one.
    if (!IsMissingError(e)) {
      look.exists = true;
      look.regular = true;
      look.error = e;
    }
    return look;
  }
  look.exists = true;
  look.regular = info.is_regular;
  look.size = info.size > 0 ? static_cast<uint64_t>(info.size) : 0;
  look.too_large = info.size >= kMaxDataFileBytes;
  // A run opens no file that is no regular file or too large for the formats.
  if (!look.regular || look.too_large) return look;
  // Opened for reading only: the dry run must work for a user who may only read, and must
  // never be what changes a file's times or blocks another program.
  int fd = -1;
  if (const int e = fs.Open(source, Intent::kGuardedRead, &fd); e == 0) {
    look.readable = true;
    fs.Close(fd);
  } else {
    look.error = e;
  }
  SpaceInfo space;
  look.writable = fs.Space(source, &space) == 0 && space.writable;
  look.openable = look.readable && look.writable;
  return look;
}

}  // namespace

std::string Count(uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string Records(uint64_t n) {
  return Count(n, "record", "records");
}

std::string SizeText(uint64_t n) {
  const std::string exact = Count(n, "byte", "bytes");
  if (n < 1024) return exact;
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  size_t unit = 0;
  double value = static_cast<double>(n) / 1024.0;
  while (value >= 1024.0 && unit + 1 < std::size(kUnits)) {
    value /= 1024.0;
    ++unit;
  }
  // One decimal, cut rather than rounded, so that a size never reads as more than it is.
  const uint64_t tenths = static_cast<uint64_t>(value * 10.0);
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " " + kUnits[unit] +
         " (" + exact + ")";
}

void SpaceNeed::Writes(const std::string& dir, uint64_t new_bytes, uint64_t old_bytes) {
  written_ += new_bytes;
  Device* d = DeviceOf(dir);
  if (d == nullptr) return;
  d->stage_new += new_bytes;
  d->stage_delta += static_cast<int64_t>(new_bytes) - static_cast<int64_t>(old_bytes);
}

void SpaceNeed::EndStage() {
  for (auto& [id, d] : devices_) {
    const int64_t peak = d.growth + static_cast<int64_t>(d.stage_new);
    d.need = std::max(d.need, peak);
    d.growth += d.stage_delta;
    d.stage_new = 0;
    d.stage_delta = 0;
  }
}

void SpaceNeed::Keeps(const std::string& dir, uint64_t bytes) {
  Device* d = DeviceOf(dir);
  if (d == nullptr) return;
  d->need = std::max(d->need, int64_t{0}) + static_cast<int64_t>(bytes);
}

bool SpaceNeed::Print(Console& console) const {
  bool fits = true;
  for (const auto& [id, d] : devices_) {
    const uint64_t need = d.need > 0 ? static_cast<uint64_t>(d.need) : 0;
    std::string line = "  file system of " + d.dir + ": " + SizeText(d.available) +
                       " free, a run needs up to " + SizeText(need);
    if (need > d.available) {
      line += ": NOT ENOUGH SPACE";
      fits = false;
    }
    console.SayLine(line);
  }
  return fits;
}

SpaceNeed::Device* SpaceNeed::DeviceOf(const std::string& dir) {
  auto known = dirs_.find(dir);
  if (known != dirs_.end()) return &devices_[known->second];
  SpaceInfo info;
  if (fs_.Space(DirectoryName(dir), &info) != 0) return nullptr;
  dirs_[dir] = info.volume;
  Device& d = devices_[info.volume];
  if (d.dir.empty()) {
    d.dir = DirectoryName(dir);
    d.available = info.available;
  }
  return &d;
}

std::string DryRun::Source(const std::string& path) const {
  const auto restored = restored_.find(path);
  return restored == restored_.end() ? path : restored->second;
}

const Written* DryRun::WrittenFile(const std::string& path) const {
  if (written_.empty()) return nullptr;
  EntryId entry;
  (void)EntryOf(inst_.fs(), path, &entry);
  const auto found = written_.find(entry);
  return found == written_.end() ? nullptr : &found->second;
}

void DryRun::Writes(const std::string& path, uint64_t records, uint32_t record_size) {
  EntryId entry;
  (void)EntryOf(inst_.fs(), path, &entry);
  written_[entry] = Written{true, records * record_size, records, {}};
}

void DryRun::Tell(const std::string& path, const std::string& what, uint64_t n) {
  EntryId entry;
  (void)EntryOf(inst_.fs(), path, &entry);
  const auto found = written_.find(entry);
  if (found != written_.end()) found->second.told[what] = n;
}

void DryRun::Renames(const std::string& from, const std::string& to) {
  EntryId from_entry;
  EntryId to_entry;
  (void)EntryOf(inst_.fs(), from, &from_entry);
  (void)EntryOf(inst_.fs(), to, &to_entry);
  const auto found = written_.find(from_entry);
  if (found == written_.end()) return;
  Written moved = std::move(found->second);
  found->second = Written{false, 0, 0, {}};
  written_[to_entry] = std::move(moved);
}

void DryRun::ForEachRecord(const std::string& path, uint32_t size,
                           const std::function<void(ConstBytes)>& each) const {
  if (WrittenFile(path) != nullptr) return;
  RecordReader reader(inst_.fs(), size);
  if (!reader.Open(Source(path), kModeRead | kModeShareFlag).ok()) return;
  while (const uint8_t* rec = reader.Next()) each(ConstBytes(rec, size));
  reader.Close();
}

uint64_t DryRun::SizeOf(const std::string& path) const {
  const Written* written = WrittenFile(path);
  return written != nullptr ? written->size : LookAtSource(inst_.fs(), path, Source(path)).size;
}

Look DryRun::LookAt(const std::string& path) const {
  Look look;
  if (const Written* written = WrittenFile(path)) {
    // A file that a conversion before writes is one a run can open, as every conversion opens
    // the files it reads, unless it grows past what the formats can address.
    look.path = path;
    look.exists = look.regular = written->exists;
    look.size = written->size;
    look.too_large = written->size >= static_cast<uint64_t>(kMaxDataFileBytes);
    look.readable = look.writable = look.openable = look.exists && !look.too_large;
  } else {
    look = LookAtSource(inst_.fs(), path, Source(path));
  }
  if (look.exists && look.regular && !look.writable) NoteUnwritable(path);
  // Said once for each such file, beside what the conversion that looks at it reports.
  if (look.exists && look.too_large && told_.insert(path).second) {
    refusals_.push_back(path + " is 2 GiB or more, past the 32-bit offsets of its format: " +
                        "a run would not open it");
  }
  return look;
}

void DryRun::RefuseUnopenable(const Look& look, const std::string& conversion) {
  const std::string why =
      look.error != 0 ? std::string(" (") + std::strerror(look.error) + ")" : "";
  Refuse(look.path + " cannot be opened" + why + ": the " + conversion + " would fail");
}

bool DryRun::DirectoryExists(const std::string& dir) const {
  if (dir.empty()) return true;
  FileInfo info;
  return inst_.fs().Stat(dir, &info) == 0 && info.is_directory;
}

void DryRun::Reads(const Look& look, uint64_t records, const std::string& what) const {
  Line("    reads " + look.path + ": " + Records(records) +
       (what.empty() ? "" : " (" + what + ")"));
}

void DryRun::DropTrailing(const Look& look, uint32_t record_size) {
  const uint64_t piece = look.size % record_size;
  if (piece == 0) return;
  Drop(look.path + ": a trailing piece of " + Count(piece, "byte", "bytes") +
       ", shorter than one record of " + std::to_string(record_size) + ", would be dropped");
}

bool DryRun::Creatable(const std::string& path) {
  // Whatever else stands at the name (a stale file, a link, a FIFO) a run removes unopened
  // before it creates the file anew; only a directory stays in the way.
  FileInfo info;
  const std::string source = Source(path);
  if (WrittenFile(path) == nullptr && !source.empty() && inst_.fs().Stat(source, &info) == 0 &&
      info.is_directory) {
    Refuse(path + " is a directory: the file cannot be created anew");
    return false;
  }
  SpaceInfo space;
  const std::string dir = DirectoryOf(path);
  if (inst_.fs().Space(DirectoryName(dir), &space) != 0 || !space.writable) {
    Refuse(path + " cannot be created: its directory is not writable");
    NoteUnwritable(DirectoryName(dir));
    return false;
  }
  return true;
}

int64_t DryRun::ConvertedFile(const char* old_name, uint32_t old_size, const char* new_name,
                              uint32_t new_size, const char* missing_word) {
  const Look old = LookAt(inst_.DataFile(old_name));
  if (!old.exists) {
    Line("    no " + old.path + ": nothing to convert (" + missing_word + ")");
    return 0;
  }
  if (!old.openable) {
    Refuse(old.path + " cannot be opened: its conversion would fail");
    return -1;
  }
  return ConvertedFile(old, old_size, new_name, new_size);
}

int64_t DryRun::ConvertedFile(const Look& old, uint32_t old_size, const char* new_name,
                              uint32_t new_size) {
  const std::string new_path = inst_.DataFile(new_name);
  const uint64_t records = old.size / old_size;
  Reads(old, records, "");
  Line("    writes " + new_path + ": " + Records(records));
  DropTrailing(old, old_size);
  if (!Creatable(new_path)) return -1;
  space_.Writes(DirectoryOf(new_path), records * new_size, old.size);
  Writes(new_path, records, new_size);
  return static_cast<int64_t>(records);
}

bool DryRun::BaseDirectoryExists(const Base& base) {
  // The directory as the base's files name it: a path without a separator lies in the current
  // one.
  const std::string dir = DirectoryOf(JoinPath(base.dir, "x"));
  if (DirectoryExists(dir)) return true;
  const std::string key = base.name + "\n" + base.dir;
  if (std::find(missing_dirs_.begin(), missing_dirs_.end(), key) != missing_dirs_.end()) {
    return false;
  }
  missing_dirs_.push_back(key);
  // One that exists but cannot be reached is named with the reason, and a run could not read
  // the base's files there.
  FileInfo info;
  if (const int e = inst_.fs().Stat(dir, &info); e != 0 && !IsMissingError(e)) {
    Refuse("base " + base.name + ": its directory " + base.dir + " cannot be reached (" +
           std::strerror(e) + "): a run would fail");
    return false;
  }
  Drop("base " + base.name + ": its directory " + base.dir +
       " does not exist: a run would convert none of its files");
  return false;
}

}  // namespace upgrade
