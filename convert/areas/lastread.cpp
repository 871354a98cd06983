#include "convert/areas/lastread.h"

#include <set>
#include <string>
#include <vector>

#include "convert/areas/message_base.h"
#include "convert/areas/user_index.h"
#include "convert/dry_run.h"
#include "convert/users/user110.h"
#include "support/console.h"
#include "support/file_ops.h"
#include "support/file_system.h"
#include "support/le.h"
#include "support/parallel_records.h"
#include "support/progress.h"
#include "support/record_stream.h"
#include "support/stop.h"
#include "support/strings.h"

namespace upgrade {
namespace {

constexpr const char* kTitle = "Updating Lastread pointers: 1.10 -> 1.12 : ";

constexpr uint32_t kUserIdOffset = 4;
constexpr size_t kBlockRecords = 4096;

// The base a message base record names, and its lastread file: "<Path><FileName>.jlr".
struct LastreadFile {
  Base base;
  std::string path;
};

LastreadFile LastreadFileOf(ConstBytes record) {
  Base base{GetStr(record, RecMessageBase112::kFileName), GetStr(record, RecMessageBase112::kPath)};
  std::string path = JoinPath(base.dir, base.name + ".jlr");
  return {std::move(base), std::move(path)};
}

// A lastread file with other names is converted as a copy of its own, made under this name in
// its directory first (one at a time, on the calling thread). No file of a base ends so.
std::string LastreadTempOf(const std::string& lastread) {
  return DirectoryOf(lastread) + "lastread.tmp";
}

// Reads a block of whole records, rewrites their user ids and writes the block back where it
// came from, so that the file keeps its size and order. A trailing piece shorter than one record
// is never read back or written. A read or write that fails ends the file and, as the file is
// then half converted, the routine. A missing file has nothing to convert. A file with other
// names is first made a file of its own through its directory's "lastread.tmp", which only one
// file at a time may use, and told on `console`: without `may_own` such a file is left as it
// is, `*to_own` set.
IoStatus RewriteLastread(FileSystem& fs, const std::string& path, const PermIdxTable& users,
                         std::vector<uint8_t>& block, bool may_own, bool* to_own,
                         Console& console) {
  RecordFile file(fs, path);
  if (IoStatus open = OpenRecords(file, kLastreadSize, kShared); !open.ok()) {
    return open.missing() ? IoStatus() : open;
  }
  if (may_own) {
    if (IoStatus own = OwnRecords(file, LastreadTempOf(path), console); !own.ok()) return own;
  } else {
    FileInfo info;
    if (int err = fs.StatFd(file.fd(), &info)) return IoError{IoAction::kLook, err, path};
    if (info.links > 1) {
      *to_own = true;
      return {};
    }
  }
  IoStatus failure;
  int64_t offset = 0;
  for (;;) {
    size_t got = 0;
    const int read_err =
        StopRequested() ? EINTR : fs.ReadAt(file.fd(), offset, block.data(), block.size(), &got);
    if (read_err != 0) {
      failure = IoError{IoAction::kRead, read_err, path};
      break;
    }
    const size_t whole = got / kLastreadSize * kLastreadSize;
    if (whole == 0) break;
    for (size_t at = 0; at < whole; at += kLastreadSize) {
      uint8_t* id = block.data() + at + kUserIdOffset;
      PutLEI32(id, users.Find(GetLEI32(id)).value_or(-1));
    }
    size_t put = 0;
    const int write_err = fs.WriteAt(file.fd(), offset, block.data(), whole, &put);
    if (write_err != 0 || put != whole) {
      failure = IoError{IoAction::kWrite, write_err, path};
      break;
    }
    offset += static_cast<int64_t>(whole);
    if (got < block.size()) break;
  }
  // Flushed to disk with the stage's other files, one pass per file system, before its version.
  if (!ioClose(file) && failure.ok()) failure = IoError{IoAction::kWrite, EIO, path};
  return failure;
}

// One base's lastread file on its way through RunInOrder.
struct LastreadItem {
  std::string path;
  bool shared = false;  // another base named the file before: it is rewritten once
  bool to_own = false;  // it has other names: rewritten on the calling thread in its turn
  IoStatus result;
  std::vector<uint8_t> block;
};

}  // namespace

bool UpdateMessagePointers110(const Installation& inst, RunContext& run) {
  run.Say(kTitle);
  RecordReader bases(inst.fs(), RecMessageBase112::kSize);
  const IoStatus open = bases.Open(inst.DataFile("mbases.dat"));
  if (open.missing()) {
    run.SayLine("DONE");
    return true;
  }
  if (!open.ok()) {
    run.Fail(open.error());
    return false;
  }
  const PermIdxTable users = ReadPermIdxTable(inst);
  // Without "users.dat" no record number names a user. A user file that is there but cannot
  // be read to its end would turn valid numbers into -1 for good: the stage fails instead.
  if ((!users.open.ok() && !users.open.missing()) || !users.read.ok()) {
    run.Fail(users.open.ok() ? users.read.error() : users.open.error(), "UNABLE TO READ USERS.DAT");
    return false;
  }
  Progress progress(
      WholeRecordsIn(inst.fs(), inst.DataFile("mbases.dat"), RecMessageBase112::kSize));
  // The files are rewritten on several threads at once, and their results taken in the order of
  // the bases: the first failure in that order is the one told, as if they went one by one.
  const unsigned threads = FileThreads(inst.fs());
  std::vector<LastreadItem> items(OrderedSlots(threads));
  for (LastreadItem& item : items) item.block.resize(kBlockRecords * kLastreadSize);
  // Two bases that name the same lastread file share it, however their paths spell it: rewritten
  // twice, its permanent indexes would be read as record numbers the second time.
  std::set<EntryId> done;
  OrderedWork work;
  work.make = [&](size_t slot, const std::function<bool()>&) {
    const uint8_t* rec = bases.Next();
    if (rec == nullptr) return OrderedWork::Made::kNone;
    LastreadItem& item = items[slot];
    item.path = LastreadFileOf(ConstBytes(rec, RecMessageBase112::kSize)).path;
    item.to_own = false;
    item.result = {};
    EntryId file;
    if (const int e = WrittenEntryOf(inst.fs(), item.path, &file); e != 0) {
      item.result = IoError{IoAction::kLook, e, item.path};
      return OrderedWork::Made::kLast;
    }
    item.shared = !done.insert(file).second;
    return OrderedWork::Made::kItem;
  };
  work.work = [&](size_t slot) {
    LastreadItem& item = items[slot];
    if (item.shared || !item.result.ok()) return;
    item.result = RewriteLastread(inst.fs(), item.path, users, item.block, threads < 2,
                                  &item.to_own, run.console());
  };
  work.finish = [&](size_t slot) {
    LastreadItem& item = items[slot];
    progress.Step();
    if (item.to_own && item.result.ok()) {
      item.result = RewriteLastread(inst.fs(), item.path, users, item.block, true, &item.to_own,
                                    run.console());
    }
    if (item.result.ok()) return true;
    run.Fail(item.result.error());
    return false;
  };
  // A file rewritten after the failure is put back with the stage's others.
  work.discard = [](size_t) {};
  if (!RunInOrder(work, threads)) return false;
  if (bases.failed()) {
    run.Fail(bases.status().error());
    return false;
  }
  bases.Close();
  run.SayLine("DONE");
  run.Count("lastread files", done.size());
  return true;
}

namespace {

void LastreadFiles(FileList& list) {
  list.ForEachBase("mbases.dat", RecMessageBase112::kSize, [&](ConstBytes record) {
    const std::string path = LastreadFileOf(record).path;
    list.Rewritten(path);
    list.Temporary(LastreadTempOf(path));
  });
}

void CheckLastread(const Installation& inst, DryRun& dry) {
  const Look mbases = dry.LookAt(inst.DataFile("mbases.dat"));
  if (!dry.Usable(mbases, "lastread conversion")) return;
  dry.Reads(mbases, mbases.size / RecMessageBase112::kSize, "message bases");
  const Look users = dry.LookAt(inst.DataFile("users.dat"));
  if (users.exists && !users.openable) {
    dry.RefuseUnopenable(users, "lastread conversion");
    return;
  }
  if (users.exists) {
    dry.Reads(users, users.size / kRecUser110Size, "users");
  } else {
    // Without a user file no record number names a user.
    dry.Drop(users.path + " does not exist: every lastread pointer would be set to -1, no user");
  }
  uint64_t files = 0;
  uint64_t records = 0;
  std::set<EntryId> seen;  // a file that two bases share is rewritten once
  dry.ForEachRecord(mbases.path, RecMessageBase112::kSize, [&](ConstBytes record) {
    const LastreadFile lastread = LastreadFileOf(record);
    if (!dry.BaseDirectoryExists(lastread.base)) return;
    const Look jlr = dry.LookAt(lastread.path);
    EntryId file;
    (void)WrittenEntryOf(inst.fs(), jlr.path, &file);
    if (!jlr.exists || !seen.insert(file).second) return;
    if (!jlr.openable) {
      dry.RefuseUnopenable(jlr, "lastread conversion");
      return;
    }
    ++files;
    records += jlr.size / kLastreadSize;
  });
  dry.Line("    rewrites " + Count(files, "lastread file", "lastread files") +
           " (.jlr): " + Records(records));
}

}  // namespace

const Conversion kLastreadConversion{
    kTitle,
    "lastread pointers, rewritten in place",
    LastreadFiles,
    CheckLastread,
    UpdateMessagePointers110,
};

}  // namespace upgrade
