#include "convert/areas/lastread.h"

#include <set>
#include <string>
#include <vector>

#include "convert/areas/message_base.h"
#include "convert/areas/user_index.h"
#include "convert/dry_run.h"
#include "convert/users/user110.h"
#include "support/console.h"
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

std::string FileNameOf(const std::string& path) {
  return StrUpper(path.substr(DirectoryOf(path).size()));
}

// Reads a block of whole records, rewrites their user ids and writes the block back where it
// came from, so that the file keeps its size and order. A trailing piece shorter than one record
// is never read back or written. A read or write that fails ends the file and, as the file is
// then half converted, the routine: the failure message is returned, or "" on success.
std::string RewriteLastread(FileSystem& fs, const std::string& path, const PermIdxTable& users,
                            std::vector<uint8_t>& block) {
  RecordFile file(path);
  if (!ioReset(file, kLastreadSize, kShared)) {
    return IoCode == kIoNotFound ? "" : "UNABLE TO OPEN " + FileNameOf(path);
  }
  std::string failure;
  int64_t offset = 0;
  for (;;) {
    size_t got = 0;
    if (StopRequested() || fs.ReadAt(file.fd(), offset, block.data(), block.size(), &got) != 0) {
      failure = "UNABLE TO READ " + FileNameOf(path);
      break;
    }
    const size_t whole = got / kLastreadSize * kLastreadSize;
    if (whole == 0) break;
    for (size_t at = 0; at < whole; at += kLastreadSize) {
      uint8_t* id = block.data() + at + kUserIdOffset;
      PutLEI32(id, users.Find(GetLEI32(id)).value_or(-1));
    }
    size_t put = 0;
    if (fs.WriteAt(file.fd(), offset, block.data(), whole, &put) != 0 || put != whole) {
      failure = "UNABLE TO WRITE " + FileNameOf(path);
      break;
    }
    offset += static_cast<int64_t>(whole);
    if (got < block.size()) break;
  }
  // Flushed to disk with the stage's other files, one pass per file system, before its version.
  if (!ioClose(file) && failure.empty()) failure = "UNABLE TO WRITE " + FileNameOf(path);
  return failure;
}

}  // namespace

bool UpdateMessagePointers110(const Installation& inst) {
  Say(kTitle);
  RecordReader bases(RecMessageBase112::kSize);
  const int32_t open = bases.Open(inst.DataFile("mbases.dat"));
  if (open == kIoNotFound) {
    SayLine("DONE");
    return true;
  }
  if (open != kIoOk) {
    SayLine("UNABLE TO OPEN MBASES.DAT");
    return false;
  }
  const PermIdxTable users = ReadPermIdxTable(inst);
  // Without "users.dat" no record number names a user. A user file that is there but cannot
  // be read to its end would turn valid numbers into -1 for good: the stage fails instead.
  if ((users.open_error != kIoOk && users.open_error != kIoNotFound) || users.read_error != kIoOk) {
    SayLine("UNABLE TO READ USERS.DAT");
    return false;
  }
  std::vector<uint8_t> block(kBlockRecords * kLastreadSize);
  Progress progress(WholeRecordsIn(inst.DataFile("mbases.dat"), RecMessageBase112::kSize));
  // Two bases that name the same lastread file share it: rewritten twice, its permanent indexes
  // would be read as record numbers the second time.
  std::set<std::string> done;
  while (const uint8_t* rec = bases.Next()) {
    progress.Step();
    ConstBytes base(rec, RecMessageBase112::kSize);
    const std::string path = JoinPath(GetStr(base, RecMessageBase112::kPath),
                                      GetStr(base, RecMessageBase112::kFileName) + ".jlr");
    if (!done.insert(path).second) continue;
    const std::string failure = RewriteLastread(inst.fs(), path, users, block);
    if (!failure.empty()) {
      SayLine(failure);
      return false;
    }
  }
  if (bases.error() != kIoOk) {
    SayLine("UNABLE TO READ MBASES.DAT");
    return false;
  }
  bases.Close();
  SayLine("DONE");
  return true;
}

namespace {

void LastreadFiles(FileList& list) {
  list.ForEachBase("mbases.dat", RecMessageBase112::kSize, [&](ConstBytes base) {
    list.Rewritten(JoinPath(GetStr(base, RecMessageBase112::kPath),
                            GetStr(base, RecMessageBase112::kFileName) + ".jlr"));
  });
}

void CheckLastread(const Installation& inst, DryRun& dry) {
  const Look mbases = dry.LookAt(inst.DataFile("mbases.dat"));
  if (!mbases.exists) {
    dry.Line("    no " + mbases.path + ": nothing to do");
    return;
  }
  if (!mbases.openable) {
    dry.Refuse(mbases.path + " cannot be opened: the lastread conversion would fail");
    return;
  }
  dry.Reads(mbases, mbases.size / RecMessageBase112::kSize, "message bases");
  const Look users = dry.LookAt(inst.DataFile("users.dat"));
  if (users.exists && !users.openable) {
    dry.Refuse(users.path + " cannot be opened: the lastread conversion would fail");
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
  std::set<std::string> seen;  // a file that two bases share is rewritten once
  for (const Base& base : dry.ReadBases("mbases.dat", RecMessageBase112::kSize, true)) {
    if (!dry.DirectoryExists(DirectoryOf(JoinPath(base.dir, "x")))) {
      dry.NoteMissingDirectory(base);
      continue;
    }
    const Look jlr = dry.LookAt(JoinPath(base.dir, base.name + ".jlr"));
    if (!jlr.exists || !seen.insert(jlr.path).second) continue;
    if (!jlr.openable) {
      dry.Refuse(jlr.path + " cannot be opened: the lastread conversion would fail");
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
