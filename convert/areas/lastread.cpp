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
#include "support/progress.h"
#include "support/record_stream.h"
#include "support/stop.h"
#include "support/strings.h"

namespace upgrade {
namespace {

constexpr const char* kTitle = "Updating Lastread pointers: 1.10 -> 1.12 : ";

constexpr uint32_t kUserIdOffset = 4;
constexpr size_t kBlockRecords = 4096;

// The lastread file of a message base record: "<Path><FileName>.jlr".
std::string LastreadFileOf(ConstBytes base) {
  return JoinPath(GetStr(base, RecMessageBase112::kPath),
                  GetStr(base, RecMessageBase112::kFileName) + ".jlr");
}

// A lastread file with other names is converted as a copy of its own, made under this name in
// its directory first (one at a time: the files are converted one after the other). No file of
// a base ends so.
std::string LastreadTempOf(const std::string& lastread) {
  return DirectoryOf(lastread) + "lastread.tmp";
}

// Reads a block of whole records, rewrites their user ids and writes the block back where it
// came from, so that the file keeps its size and order. A trailing piece shorter than one record
// is never read back or written. A read or write that fails ends the file and, as the file is
// then half converted, the routine. A missing file has nothing to convert.
IoStatus RewriteLastread(FileSystem& fs, const std::string& path, const PermIdxTable& users,
                         std::vector<uint8_t>& block) {
  RecordFile file(fs, path);
  if (IoStatus open = OpenRecords(file, kLastreadSize, kShared); !open.ok()) {
    return open.missing() ? IoStatus() : open;
  }
  if (IoStatus own = OwnRecords(file, LastreadTempOf(path)); !own.ok()) return own;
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

}  // namespace

bool UpdateMessagePointers110(const Installation& inst) {
  Say(kTitle);
  RecordReader bases(inst.fs(), RecMessageBase112::kSize);
  const IoStatus open = bases.Open(inst.DataFile("mbases.dat"));
  if (open.missing()) {
    SayLine("DONE");
    return true;
  }
  if (!open.ok()) {
    inst.Fail(open.error());
    return false;
  }
  const PermIdxTable users = ReadPermIdxTable(inst);
  // Without "users.dat" no record number names a user. A user file that is there but cannot
  // be read to its end would turn valid numbers into -1 for good: the stage fails instead.
  if ((!users.open.ok() && !users.open.missing()) || !users.read.ok()) {
    inst.Fail(users.open.ok() ? users.read.error() : users.open.error(),
              "UNABLE TO READ USERS.DAT");
    return false;
  }
  std::vector<uint8_t> block(kBlockRecords * kLastreadSize);
  Progress progress(
      WholeRecordsIn(inst.fs(), inst.DataFile("mbases.dat"), RecMessageBase112::kSize));
  // Two bases that name the same lastread file share it, however their paths spell it: rewritten
  // twice, its permanent indexes would be read as record numbers the second time.
  std::set<EntryId> done;
  while (const uint8_t* rec = bases.Next()) {
    progress.Step();
    ConstBytes base(rec, RecMessageBase112::kSize);
    const std::string path = LastreadFileOf(base);
    EntryId file;
    if (const int e = WrittenEntryOf(inst.fs(), path, &file); e != 0) {
      inst.Fail(IoError{IoAction::kLook, e, path});
      return false;
    }
    if (!done.insert(file).second) continue;
    if (const IoStatus done_file = RewriteLastread(inst.fs(), path, users, block);
        !done_file.ok()) {
      inst.Fail(done_file.error());
      return false;
    }
  }
  if (bases.failed()) {
    inst.Fail(bases.status().error());
    return false;
  }
  bases.Close();
  SayLine("DONE");
  inst.Count("lastread files", done.size());
  return true;
}

namespace {

void LastreadFiles(FileList& list) {
  list.ForEachBase("mbases.dat", RecMessageBase112::kSize, [&](ConstBytes base) {
    list.Rewritten(LastreadFileOf(base));
    list.Temporary(LastreadTempOf(LastreadFileOf(base)));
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
  for (const Base& base : dry.ReadBases("mbases.dat", RecMessageBase112::kSize, true)) {
    if (!dry.BaseDirectoryExists(base)) continue;
    const Look jlr = dry.LookAt(JoinPath(base.dir, base.name + ".jlr"));
    EntryId file;
    (void)WrittenEntryOf(inst.fs(), jlr.path, &file);
    if (!jlr.exists || !seen.insert(file).second) continue;
    if (!jlr.openable) {
      dry.RefuseUnopenable(jlr, "lastread conversion");
      continue;
    }
    ++files;
    records += jlr.size / kLastreadSize;
  }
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
