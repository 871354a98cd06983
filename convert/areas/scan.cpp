#include "convert/areas/scan.h"

#include <array>
#include <cerrno>
#include <deque>
#include <set>
#include <string>

#include "convert/areas/file_base.h"
#include "convert/areas/message_base.h"
#include "convert/areas/user_index.h"
#include "convert/dry_run.h"
#include "convert/users/user110.h"
#include "support/console.h"
#include "support/dates.h"
#include "support/durable.h"
#include "support/file_system.h"
#include "support/fresh_file.h"
#include "support/le.h"
#include "support/progress.h"
#include "support/record_stream.h"
#include "support/strings.h"

namespace upgrade {
namespace {

constexpr const char* kTitle = "Updating Msg/File scan settings to 1.12 : ";
constexpr uint32_t kPermIdxField = 0;
constexpr uint8_t kForced = 2;

// Where a base keeps its scan file and the temporary file of its conversion, and the base's
// file that a first scan file takes its owner from.
struct ScanFiles {
  std::string scan;
  std::string temp;
  std::string sibling;
};

ScanFiles MessageBaseFiles(const uint8_t* base) {
  ConstBytes rec(base, RecMessageBase112::kSize);
  const std::string dir = GetStr(rec, RecMessageBase112::kPath);
  const std::string name = GetStr(rec, RecMessageBase112::kFileName);
  return {JoinPath(dir, name + ".scn"), JoinPath(dir, name + ".newscn"),
          JoinPath(dir, name + ".jlr")};
}

ScanFiles FileBaseFiles(const Installation& inst, const uint8_t* base) {
  const std::string name =
      GetStr(ConstBytes(base, RecFileBase112::kSize), RecFileBase112::kFileName);
  return {inst.DataFile(name + ".scn"), inst.DataFile(name + ".newscn"),
          inst.DataFile(name + ".dir")};
}

// Record n of an old scan file, read by number (the routines with one open per call).
bool ReadStored(FileSystem& fs, const std::string& path, uint16_t size, int32_t n, uint8_t* out) {
  if (n < 1) return false;
  RecordFile file(fs, path);
  if (!ioReset(file, size, kShared)) return false;
  bool ok = ioRecordCount(file) >= n && ioSeek(file, n - 1) && ioRead(file, out);
  ioClose(file);
  return ok;
}

// A file's name in the failure messages: upper case, without its directory.
std::string NameOf(const std::string& path) {
  return StrUpper(path.substr(DirectoryOf(path).size()));
}

enum class BaseResult { kDone, kSkipped, kFailed };

// The new scan files written and not yet in place: they are flushed to disk together, one pass
// per file system, and only then renamed over the old ones. The renames reach the disk with the
// driver's flush of the stage's files, before the stage's version is recorded; a power cut
// before that is undone by the journal.
class ScanPass {
 public:
  explicit ScanPass(const Installation& inst) : inst_(inst) {}
  ~ScanPass() { Abandon(); }
  ScanPass(const ScanPass&) = delete;
  ScanPass& operator=(const ScanPass&) = delete;

  // Whether the pass replaces the scan file `scan` (EntryOf), however its path spells it.
  bool Holds(const EntryId& scan) const { return scans_.count(scan) != 0; }
  void Add(const ScanFiles& files, const EntryId& scan) {
    pending_.push_back(files);
    scans_.insert(scan);
    written_in_.insert(DirectoryOf(files.temp));
  }

  // Flushes and renames. False, with the failure told, on a failure; the new files not yet
  // renamed are then removed.
  bool Complete() {
    if (pending_.empty()) return true;
    if (const IoStatus flushed = FlushFileSystems(inst_.fs(), written_in_); !flushed.ok()) {
      inst_.Fail(flushed.error(), "UNABLE TO WRITE " + NameOf(pending_.front().temp));
      return false;
    }
    while (!pending_.empty()) {
      const ScanFiles& files = pending_.front();
      // One rename replaces the old scan file, so that it is never missing.
      if (const IoStatus renamed = RenameFile(inst_.fs(), files.temp, files.scan); !renamed.ok()) {
        inst_.Fail(renamed.error(), "UNABLE TO REPLACE " + NameOf(files.scan));
        return false;
      }
      pending_.pop_front();
    }
    scans_.clear();
    written_in_.clear();
    return true;
  }

  void Abandon() {
    for (const ScanFiles& files : pending_) {
      if (FileExist(inst_.fs(), files.temp)) inst_.fs().Unlink(files.temp);
    }
    pending_.clear();
    scans_.clear();
    written_in_.clear();
  }

 private:
  const Installation& inst_;
  std::deque<ScanFiles> pending_;
  std::set<EntryId> scans_;
  std::set<std::string> written_in_;
};

// Writes the new scan file of one base: one record per user, the stored old record of that user
// (read in order, once) or none for users past its end. `fill` sets the settings behind PermIdx.
// The file joins the pass; a scan file that the pass already replaces (two bases that name the
// same file) is first put in place, so that this base reads it as it is then.
template <typename Fill>
BaseResult ConvertBase(const Installation& inst, const ScanFiles& files, uint32_t old_size,
                       uint32_t new_size, const PermIdxTable& users, ScanPass& pass, Fill fill) {
  FileSystem& fs = inst.fs();
  EntryId scan;
  if (const int e = EntryOf(fs, files.scan, &scan); e != 0) {
    inst.Fail(IoError{IoAction::kLook, e, files.scan}, "UNABLE TO OPEN " + NameOf(files.scan));
    return BaseResult::kFailed;
  }
  if (pass.Holds(scan) && !pass.Complete()) return BaseResult::kFailed;
  RecordWriter temp(fs, new_size);
  const FileOwner owner = OwnerFor(fs, {files.scan, files.sibling}, DirectoryOf(files.scan));
  if (const IoStatus created = temp.Create(files.temp, owner); !created.ok()) {
    SayLine("CANNOT CREATE NEW SCAN FILE");
    // Settings that exist would stay in the old layout, which the system reads as the new one.
    if (IsMissingError(fs.Exists(files.scan))) return BaseResult::kSkipped;
    inst.NoteFailure(created.error());
    return BaseResult::kFailed;
  }
  RecordReader old_file(fs, old_size);
  const IoStatus open = old_file.Open(files.scan);
  // A scan file that exists but cannot be opened is not replaced by defaults.
  if (!open.ok() && !open.missing()) {
    temp.Abandon();
    inst.Fail(open.error(), "UNABLE TO OPEN " + NameOf(files.scan));
    return BaseResult::kFailed;
  }
  bool have_old = open.ok();
  std::array<uint8_t, kRecFileScanSize> out{};
  for (int32_t perm_idx : users.perm_idx) {
    const uint8_t* stored = have_old ? old_file.Next() : nullptr;
    if (stored == nullptr && have_old) {
      if (old_file.failed()) {
        temp.Abandon();
        inst.Fail(old_file.status().error(), "UNABLE TO READ " + NameOf(files.scan));
        return BaseResult::kFailed;
      }
      have_old = false;
    }
    out.fill(0);
    PutLEI32(out.data() + kPermIdxField, perm_idx);
    fill(stored, out.data());
    if (!temp.Put(out.data())) {
      inst.Fail(temp.status().error(), "UNABLE TO WRITE " + NameOf(files.temp));
      temp.Abandon();
      return BaseResult::kFailed;
    }
  }
  old_file.Close();
  if (!temp.FinishUnflushed()) {
    inst.Fail(temp.status().error(), "UNABLE TO WRITE " + NameOf(files.temp));
    temp.Abandon();
    return BaseResult::kFailed;
  }
  pass.Add(files, scan);
  return BaseResult::kDone;
}

}  // namespace

MsgScan MsgScanFrom(const uint8_t* base, const uint8_t* stored) {
  const uint8_t default1 = base[RecMessageBase112::kDefaultScan1];
  const uint8_t default2 = base[RecMessageBase112::kDefaultScan2];
  MsgScan s{default1, default2};
  if (stored != nullptr) {
    s.scan1 = default1 == kForced ? kForced : stored[0];
    s.scan2 = default2 == kForced ? kForced : stored[1];
  }
  return s;
}

FileScan FileScanFrom(const uint8_t* base, const uint8_t* stored, int32_t now_dos) {
  if (stored != nullptr) return {stored[0], GetLEI32(stored + 1)};
  const uint8_t by_default = base[RecFileBase112::kDefaultScan];
  return {by_default == kForced ? uint8_t{1} : by_default, now_dos};
}

MsgScan GetMsgScan(const Installation& inst, const uint8_t* base, int32_t n) {
  uint8_t stored[kRecMsgScan110Size];
  bool have = ReadStored(inst.fs(), MessageBaseFiles(base).scan, kRecMsgScan110Size, n, stored);
  return MsgScanFrom(base, have ? stored : nullptr);
}

FileScan GetFileScan(const Installation& inst, const uint8_t* base, int32_t n) {
  uint8_t stored[kRecFileScan110Size];
  bool have = ReadStored(inst.fs(), FileBaseFiles(inst, base).scan, kRecFileScan110Size, n, stored);
  return FileScanFrom(base, have ? stored : nullptr, CurDateDos());
}

bool UpdateSCN112(const Installation& inst) {
  Say(kTitle);
  // Read whole before any scan file is touched: a users.dat that cannot be read to its end
  // would give every scan file too few records.
  const PermIdxTable users = ReadPermIdxTable(inst);
  // These failures have no line of their own: the stage's report follows.
  if (!users.open.ok() || !users.read.ok()) {
    inst.NoteFailure(users.open.ok() ? users.read.error() : users.open.error());
    return false;
  }
  RecordReader mbases(inst.fs(), RecMessageBase112::kSize);
  if (const IoStatus open = mbases.Open(inst.DataFile("mbases.dat")); !open.ok()) {
    inst.NoteFailure(open.error());
    return false;
  }
  RecordReader fbases(inst.fs(), RecFileBase112::kSize);
  if (const IoStatus open = fbases.Open(inst.DataFile("fbases.dat")); !open.ok()) {
    inst.NoteFailure(open.error());
    return false;
  }

  ScanPass pass(inst);
  Progress progress(
      WholeRecordsIn(inst.fs(), inst.DataFile("mbases.dat"), RecMessageBase112::kSize) +
      WholeRecordsIn(inst.fs(), inst.DataFile("fbases.dat"), RecFileBase112::kSize));
  while (const uint8_t* base = mbases.Next()) {
    progress.Step();
    auto fill = [base](const uint8_t* stored, uint8_t* out) {
      MsgScan s = MsgScanFrom(base, stored);
      out[kMsgScanScan1] = s.scan1;
      out[kMsgScanScan2] = s.scan2;
    };
    if (ConvertBase(inst, MessageBaseFiles(base), kRecMsgScan110Size, kRecMsgScanSize, users, pass,
                    fill) == BaseResult::kFailed) {
      return false;
    }
  }
  if (mbases.failed()) {
    inst.NoteFailure(mbases.status().error());
    return false;
  }

  while (const uint8_t* base = fbases.Next()) {
    progress.Step();
    // Users without a stored record get the time this base is converted.
    const int32_t now = CurDateDos();
    auto fill = [base, now](const uint8_t* stored, uint8_t* out) {
      FileScan s = FileScanFrom(base, stored, now);
      out[kFileScanScan] = s.scan;
      PutLEI32(out + kFileScanDate, s.scan_date);
    };
    if (ConvertBase(inst, FileBaseFiles(inst, base), kRecFileScan110Size, kRecFileScanSize, users,
                    pass, fill) == BaseResult::kFailed) {
      return false;
    }
  }
  if (fbases.failed()) {
    inst.NoteFailure(fbases.status().error());
    return false;
  }
  if (!pass.Complete()) return false;
  SayLine("OK");
  inst.Count("bases' scan settings", mbases.records() + fbases.records());
  return true;
}

namespace {

void ScanFileList(FileList& list) {
  list.ForEachBase("mbases.dat", RecMessageBase112::kSize, [&](ConstBytes base) {
    const ScanFiles files = MessageBaseFiles(base.data());
    list.Replaced(files.scan);
    list.Temporary(files.temp);
  });
  list.ForEachBase("fbases.dat", RecFileBase112::kSize, [&](ConstBytes base) {
    const ScanFiles files = FileBaseFiles(list.installation(), base.data());
    list.Replaced(files.scan);
    list.Temporary(files.temp);
  });
}

void CheckScan(const Installation& inst, DryRun& dry) {
  const Look users = dry.LookAt(inst.DataFile("users.dat"));
  const Look mbases = dry.LookAt(inst.DataFile("mbases.dat"));
  const Look fbases = dry.LookAt(inst.DataFile("fbases.dat"));
  bool can_run = true;
  for (const Look* look : {&users, &mbases, &fbases}) {
    if (!look->exists || !look->openable) {
      dry.Refuse(look->path + (look->exists ? " cannot be opened" : " does not exist") +
                 ": the scan conversion would fail");
      can_run = false;
    }
  }
  if (!can_run) return;
  const uint64_t user_count = users.size / kRecUser110Size;
  dry.Reads(users, user_count, "users");
  dry.Reads(mbases, mbases.size / RecMessageBase112::kSize, "message bases");
  dry.Reads(fbases, fbases.size / RecFileBase112::kSize, "file bases");

  uint64_t files = 0;
  uint64_t old_records = 0;
  // A scan file that two bases name, however they spell it, is one file.
  std::set<EntryId> seen;
  auto one_base = [&](const Base& base, uint32_t old_size, uint32_t new_size) {
    if (!dry.BaseDirectoryExists(base)) return;
    const std::string scan_path = JoinPath(base.dir, base.name + ".scn");
    EntryId entry;
    (void)EntryOf(inst.fs(), scan_path, &entry);
    if (!seen.insert(entry).second) return;
    const Look scan = dry.LookAt(scan_path);
    if (scan.exists && !scan.openable) {
      dry.RefuseUnopenable(scan, "scan conversion");
      return;
    }
    if (!dry.Creatable(JoinPath(base.dir, base.name + ".newscn"))) return;
    ++files;
    const uint64_t stored = scan.size / old_size;
    old_records += stored;
    dry.DropTrailing(scan, old_size);
    if (stored > user_count) {
      dry.Drop(scan.path + ": " + Records(stored - user_count) +
               " past the last user would be dropped");
    }
    dry.space().Writes(DirectoryOf(scan.path), user_count * new_size, scan.size);
  };
  for (const Base& base : dry.ReadBases("mbases.dat", RecMessageBase112::kSize, true)) {
    one_base(base, kRecMsgScan110Size, kRecMsgScanSize);
  }
  for (const Base& base : dry.ReadBases("fbases.dat", RecFileBase112::kSize, false)) {
    one_base(base, kRecFileScan110Size, kRecFileScanSize);
  }
  dry.Line("    reads " + Records(old_records) + " of the old scan files");
  dry.Line("    writes " + Count(files, "scan file", "scan files") + " (.scn) of " +
           Records(user_count) + " each");
}

}  // namespace

const Conversion kScanConversion{
    kTitle,       "scan settings, one record per user in every scan file, each through .newscn",
    ScanFileList, CheckScan,
    UpdateSCN112,
};

}  // namespace upgrade
