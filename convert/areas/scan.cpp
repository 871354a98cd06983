#include "convert/areas/scan.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <deque>
#include <functional>
#include <optional>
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
#include "support/parallel_records.h"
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
  Base base;
};

// The files of a base named `name` whose files lie in `dir`; `sibling` is its file of that
// extension.
ScanFiles BaseFiles(const std::string& dir, const std::string& name, const char* sibling) {
  return {JoinPath(dir, name + ".scn"),
          JoinPath(dir, name + ".newscn"),
          JoinPath(dir, name + sibling),
          {name, dir}};
}

ScanFiles MessageBaseFiles(const uint8_t* base) {
  ConstBytes rec(base, RecMessageBase112::kSize);
  return BaseFiles(GetStr(rec, RecMessageBase112::kPath), GetStr(rec, RecMessageBase112::kFileName),
                   ".jlr");
}

// A file base keeps its files in the data directory.
ScanFiles FileBaseFiles(const Installation& inst, const uint8_t* base) {
  return BaseFiles(inst.DataPath(),
                   GetStr(ConstBytes(base, RecFileBase112::kSize), RecFileBase112::kFileName),
                   ".dir");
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
  ScanPass(const Installation& inst, RunContext& run) : inst_(inst), run_(run) {}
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
      run_.Fail(flushed.error(), "UNABLE TO WRITE " + NameOf(pending_.front().temp));
      return false;
    }
    while (!pending_.empty()) {
      const ScanFiles& files = pending_.front();
      // One rename replaces the old scan file, so that it is never missing.
      if (const IoStatus renamed = RenameFile(inst_.fs(), files.temp, files.scan); !renamed.ok()) {
        run_.Fail(renamed.error(), "UNABLE TO REPLACE " + NameOf(files.scan));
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
  RunContext& run_;
  std::deque<ScanFiles> pending_;
  std::set<EntryId> scans_;
  std::set<std::string> written_in_;
};

// What became of one base's new scan file, told on the calling thread in the order of the bases.
struct BaseOutcome {
  BaseResult result = BaseResult::kDone;
  std::string line;  // a line of its own, before the failure's
  std::optional<IoError> error;
  std::string failure_line;  // the failure's line; none for a failure only noted
  bool noted = false;
};

BaseOutcome Failed(const IoStatus& status, std::string line) {
  return {BaseResult::kFailed, {}, status.error(), std::move(line), false};
}

// Writes the new scan file of one base: one record per user, the stored old record of that user
// (read in order, once) or none for users past its end. `fill` sets the settings behind PermIdx.
// The buffers of one base's files. A scan file holds a few bytes per user: a few writes of this
// size each, where the streams' usual size would hold as much again per thread working.
constexpr size_t kScanBufferBytes = 16 * 1024;

template <typename Fill>
BaseOutcome ConvertBase(const Installation& inst, const ScanFiles& files, uint32_t old_size,
                        uint32_t new_size, const PermIdxTable& users, Fill fill) {
  FileSystem& fs = inst.fs();
  RecordWriter temp(fs, new_size, kScanBufferBytes);
  const FileOwner owner = OwnerFor(fs, {files.scan, files.sibling}, DirectoryOf(files.scan));
  if (const IoStatus created = temp.Create(files.temp, owner); !created.ok()) {
    // Settings that exist would stay in the old layout, which the system reads as the new one.
    if (IsMissingError(fs.Exists(files.scan))) {
      return {BaseResult::kSkipped, "CANNOT CREATE NEW SCAN FILE", {}, {}, false};
    }
    return {BaseResult::kFailed, "CANNOT CREATE NEW SCAN FILE", created.error(), {}, true};
  }
  RecordReader old_file(fs, old_size, kScanBufferBytes);
  const IoStatus open = old_file.Open(files.scan);
  // A scan file that exists but cannot be opened is not replaced by defaults.
  if (!open.ok() && !open.missing()) {
    temp.Abandon();
    return Failed(open, "UNABLE TO OPEN " + NameOf(files.scan));
  }
  bool have_old = open.ok();
  std::array<uint8_t, kRecFileScanSize> out{};
  for (int32_t perm_idx : users.perm_idx) {
    const uint8_t* stored = have_old ? old_file.Next() : nullptr;
    if (stored == nullptr && have_old) {
      if (old_file.failed()) {
        temp.Abandon();
        return Failed(old_file.status(), "UNABLE TO READ " + NameOf(files.scan));
      }
      have_old = false;
    }
    out.fill(0);
    PutLEI32(out.data() + kPermIdxField, perm_idx);
    fill(stored, out.data());
    if (!temp.Put(out.data())) {
      BaseOutcome failed = Failed(temp.status(), "UNABLE TO WRITE " + NameOf(files.temp));
      temp.Abandon();
      return failed;
    }
  }
  old_file.Close();
  if (!temp.FinishUnflushed()) {
    BaseOutcome failed = Failed(temp.status(), "UNABLE TO WRITE " + NameOf(files.temp));
    temp.Abandon();
    return failed;
  }
  return {};
}

constexpr size_t kBaseRecordBytes = std::max(RecMessageBase112::kSize, RecFileBase112::kSize);

// One base on its way through RunInOrder: a message or file base, or the failure of a base
// file's reader, which ends the bases.
struct ScanItem {
  enum class Kind { kMessageBase, kFileBase, kBasesUnread, kTold };
  Kind kind = Kind::kMessageBase;
  std::array<uint8_t, kBaseRecordBytes> base{};
  int32_t now = 0;  // a file base's time for users without a stored record
  ScanFiles files;
  EntryId scan;
  BaseOutcome outcome;
};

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

bool UpdateSCN112(const Installation& inst, RunContext& run) {
  run.Say(kTitle);
  // Read whole before any scan file is touched: a users.dat that cannot be read to its end
  // would give every scan file too few records.
  const PermIdxTable users = ReadPermIdxTable(inst);
  // These failures have no line of their own: the stage's report follows.
  if (!users.open.ok() || !users.read.ok()) {
    run.NoteFailure(users.open.ok() ? users.read.error() : users.open.error());
    return false;
  }
  RecordReader mbases(inst.fs(), RecMessageBase112::kSize);
  if (const IoStatus open = mbases.Open(inst.DataFile("mbases.dat")); !open.ok()) {
    run.NoteFailure(open.error());
    return false;
  }
  RecordReader fbases(inst.fs(), RecFileBase112::kSize);
  if (const IoStatus open = fbases.Open(inst.DataFile("fbases.dat")); !open.ok()) {
    run.NoteFailure(open.error());
    return false;
  }

  ScanPass pass(inst, run);
  Progress progress(
      WholeRecordsIn(inst.fs(), inst.DataFile("mbases.dat"), RecMessageBase112::kSize) +
      WholeRecordsIn(inst.fs(), inst.DataFile("fbases.dat"), RecFileBase112::kSize));
  // The bases are converted on several threads at once, and their results taken in their order,
  // message bases first: the first failure in that order is the one told, as if they went one by
  // one, and the new files join the pass in that order.
  const unsigned threads = FileThreads(inst.fs());
  std::vector<ScanItem> items(OrderedSlots(threads));
  // The scan files being converted and not yet in the pass.
  std::multiset<EntryId> converting;
  bool message_bases = true;
  OrderedWork work;
  work.make = [&](size_t slot, const std::function<bool()>& drain) {
    ScanItem& item = items[slot];
    // Until its work has run, a base has written nothing.
    item.outcome = {};
    item.outcome.result = BaseResult::kSkipped;
    const uint8_t* base = nullptr;
    if (message_bases) {
      base = mbases.Next();
      if (base == nullptr && mbases.failed()) {
        item.kind = ScanItem::Kind::kBasesUnread;
        item.outcome.error = mbases.status().error();
        return OrderedWork::Made::kLast;
      }
      if (base == nullptr) message_bases = false;
    }
    if (base == nullptr) {
      base = fbases.Next();
      if (base == nullptr && !fbases.failed()) return OrderedWork::Made::kNone;
      if (base == nullptr) {
        item.kind = ScanItem::Kind::kBasesUnread;
        item.outcome.error = fbases.status().error();
        return OrderedWork::Made::kLast;
      }
    }
    if (message_bases) {
      item.kind = ScanItem::Kind::kMessageBase;
      std::copy_n(base, RecMessageBase112::kSize, item.base.begin());
      item.files = MessageBaseFiles(base);
    } else {
      item.kind = ScanItem::Kind::kFileBase;
      std::copy_n(base, RecFileBase112::kSize, item.base.begin());
      item.files = FileBaseFiles(inst, base);
      // Users without a stored record get the time this base is converted.
      item.now = CurDateDos();
    }
    if (const int e = EntryOf(inst.fs(), item.files.scan, &item.scan); e != 0) {
      item.outcome = Failed(IoError{IoAction::kLook, e, item.files.scan},
                            "UNABLE TO OPEN " + NameOf(item.files.scan));
      item.kind = ScanItem::Kind::kTold;
      return OrderedWork::Made::kLast;
    }
    // A scan file that an earlier base converts too (two bases that name the same file) is put
    // in place first, so that this base reads it as it is then.
    // The bases before it are finished first, so that a failure of theirs comes first.
    if ((converting.count(item.scan) != 0 || pass.Holds(item.scan)) && !drain()) {
      return OrderedWork::Made::kNone;
    }
    if (pass.Holds(item.scan) && !pass.Complete()) {
      item.kind = ScanItem::Kind::kTold;
      item.outcome.result = BaseResult::kFailed;
      return OrderedWork::Made::kLast;
    }
    converting.insert(item.scan);
    return OrderedWork::Made::kItem;
  };
  work.work = [&](size_t slot) {
    ScanItem& item = items[slot];
    const uint8_t* base = item.base.data();
    if (item.kind == ScanItem::Kind::kMessageBase) {
      item.outcome = ConvertBase(inst, item.files, kRecMsgScan110Size, kRecMsgScanSize, users,
                                 [base](const uint8_t* stored, uint8_t* out) {
                                   MsgScan s = MsgScanFrom(base, stored);
                                   out[kMsgScanScan1] = s.scan1;
                                   out[kMsgScanScan2] = s.scan2;
                                 });
    } else if (item.kind == ScanItem::Kind::kFileBase) {
      const int32_t now = item.now;
      item.outcome = ConvertBase(inst, item.files, kRecFileScan110Size, kRecFileScanSize, users,
                                 [base, now](const uint8_t* stored, uint8_t* out) {
                                   FileScan s = FileScanFrom(base, stored, now);
                                   out[kFileScanScan] = s.scan;
                                   PutLEI32(out + kFileScanDate, s.scan_date);
                                 });
    }
  };
  const auto converted = [&](const ScanItem& item) {
    if (item.kind == ScanItem::Kind::kMessageBase || item.kind == ScanItem::Kind::kFileBase) {
      converting.erase(converting.find(item.scan));
    }
  };
  work.finish = [&](size_t slot) {
    const ScanItem& item = items[slot];
    converted(item);
    const BaseOutcome& outcome = item.outcome;
    if (item.kind == ScanItem::Kind::kBasesUnread) {
      // No line of its own: the stage's report follows.
      run.NoteFailure(*outcome.error);
      return false;
    }
    progress.Step();
    if (!outcome.line.empty()) run.SayLine(outcome.line);
    if (outcome.result == BaseResult::kDone) {
      pass.Add(item.files, item.scan);
      return true;
    }
    if (outcome.result == BaseResult::kSkipped) return true;
    if (outcome.error && outcome.noted) run.NoteFailure(*outcome.error);
    if (outcome.error && !outcome.noted) run.Fail(*outcome.error, outcome.failure_line);
    return false;
  };
  // A new file written after the failure is not kept; an old one is put back with the stage's.
  work.discard = [&](size_t slot) {
    const ScanItem& item = items[slot];
    converted(item);
    if (item.kind != ScanItem::Kind::kTold && item.outcome.result == BaseResult::kDone &&
        FileExist(inst.fs(), item.files.temp)) {
      inst.fs().Unlink(item.files.temp);
    }
  };
  if (!RunInOrder(work, threads)) return false;
  if (!pass.Complete()) return false;
  run.SayLine("OK");
  run.Count("bases' scan settings", mbases.records() + fbases.records());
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
  auto one_base = [&](const ScanFiles& base, uint32_t old_size, uint32_t new_size) {
    if (!dry.BaseDirectoryExists(base.base)) return;
    EntryId entry;
    (void)EntryOf(inst.fs(), base.scan, &entry);
    if (!seen.insert(entry).second) return;
    const Look scan = dry.LookAt(base.scan);
    if (scan.exists && !scan.openable) {
      dry.RefuseUnopenable(scan, "scan conversion");
      return;
    }
    if (!dry.Creatable(base.temp)) return;
    ++files;
    const uint64_t stored = scan.size / old_size;
    old_records += stored;
    dry.DropTrailing(scan, old_size);
    if (stored > user_count) {
      dry.Drop(scan.path + ": " + Records(stored - user_count) +
               " past the last user would be dropped");
    }
    dry.space().Writes(DirectoryOf(scan.path), user_count * new_size, scan.size);
    dry.Writes(scan.path, user_count, new_size);
  };
  dry.ForEachRecord(mbases.path, RecMessageBase112::kSize, [&](ConstBytes base) {
    one_base(MessageBaseFiles(base.data()), kRecMsgScan110Size, kRecMsgScanSize);
  });
  dry.ForEachRecord(fbases.path, RecFileBase112::kSize, [&](ConstBytes base) {
    one_base(FileBaseFiles(inst, base.data()), kRecFileScan110Size, kRecFileScanSize);
  });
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
