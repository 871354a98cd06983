#include "convert/areas/file_index.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <set>
#include <string>

#include "convert/areas/file_base.h"
#include "convert/dry_run.h"
#include "support/console.h"
#include "support/crc64.h"
#include "support/file_buffer.h"
#include "support/file_ops.h"
#include "support/file_system.h"
#include "support/fresh_file.h"
#include "support/le.h"
#include "support/strings.h"

namespace upgrade {
namespace {

constexpr const char* kTitle = "Creating filebase list indexes           : ";

constexpr int32_t kBaseBufferBytes = 8192;
constexpr int32_t kListBufferBytes = 16384;
constexpr int32_t kIndexBufferBytes = 4096;
constexpr int32_t kKeySize = kFileIndexKeySize;

// Writes the index of one list. An index that could not be written whole, or whose list could
// not be read to its end, is removed rather than left shorter than its list, and the failure is
// reported; true when the index is complete or the list does not exist. A list that cannot even
// be looked up may hold data that must not be passed over.
bool BuildIndex(const Installation& inst, const std::string& file_name) {
  TFileBuffer list(inst.fs(), kListBufferBytes);
  TFileBuffer index(inst.fs(), kIndexBufferBytes);
  const std::string list_path = inst.DataFile(file_name + ".dir");
  const std::string upper = StrUpper(file_name);
  if (!list.OpenStream(list_path, kFileListRecordSize, TFileBuffer::kOpenExisting, kShared, 0)) {
    if (list.status().missing()) return true;
    inst.Fail(list.status().error(), "UNABLE TO OPEN " + upper + ".DIR");
    return false;
  }
  const std::string index_path = inst.DataFile(file_name + ".dfx");
  // An index that replaces an old one keeps its owner; a first index takes its list's.
  const FileOwner owner = OwnerFor(inst.fs(), {index_path, list_path}, inst.DataDir());
  if (!index.OpenStream(index_path, kKeySize, TFileBuffer::kCreate, kShared, 0, owner)) {
    inst.Fail(index.status().error(), "UNABLE TO CREATE " + upper + ".DFX");
    return false;
  }
  std::array<uint8_t, kFileListRecordSize> rec;
  uint8_t key[kKeySize];
  // A trailing piece shorter than one record is not a record and gets no key.
  while (!list.Eof() && list.ReadRecord(rec.data())) {
    const size_t len = std::min<size_t>(rec[0], kFileListNameCap);
    PutLEI64(key,
             FileNameKey(std::string_view(reinterpret_cast<const char*>(rec.data() + 1), len)));
    index.WriteRecord(key);
  }
  const bool read_all = !list.Failed();
  // Flushed to disk with the stage's other files, one pass per file system, before its version.
  const bool written = index.WriteOutStream();
  index.CloseStream();
  list.CloseStream();
  if (read_all && written) return true;
  FileErase(inst.fs(), index_path);
  if (read_all) {
    inst.Fail(index.status().error(), "UNABLE TO WRITE " + upper + ".DFX");
  } else {
    inst.Fail(list.status().error(), "UNABLE TO READ " + upper + ".DIR");
  }
  return false;
}

}  // namespace

int64_t FileNameKey(std::string_view name) {
  return StringCRC64(StrUpper(name));
}

bool UpdateFileIndex110(const Installation& inst) {
  Say(kTitle);
  TFileBuffer bases(inst.fs(), kBaseBufferBytes);
  const std::string bases_path = inst.DataFile("fbases.dat");
  if (!bases.OpenStream(bases_path, RecFileBase112::kSize, TFileBuffer::kOpenExisting, kShared,
                        0)) {
    if (!bases.status().missing()) {
      inst.Fail(bases.status().error());
      return false;
    }
    SayLine("DONE");
    return true;
  }
  std::array<uint8_t, RecFileBase112::kSize> rec;
  uint64_t indexed = 0;
  while (!bases.Eof() && bases.ReadRecord(rec.data())) {
    if (!BuildIndex(inst, GetStr(rec, RecFileBase112::kFileName))) return false;
    ++indexed;
  }
  const bool read_all = !bases.Failed();
  bases.CloseStream();
  if (!read_all) {
    inst.Fail(bases.status().error(), "UNABLE TO READ FBASES.DAT");
    return false;
  }
  SayLine("DONE");
  inst.Count("file lists indexed", indexed);
  return true;
}

namespace {

void FileIndexFiles(FileList& list) {
  // An index is created anew: an old one is unlinked first, so its second name keeps it.
  list.ForEachBase("fbases.dat", RecFileBase112::kSize, [&](ConstBytes base) {
    list.Replaced(list.installation().DataFile(GetStr(base, RecFileBase112::kFileName) + ".dfx"));
  });
}

void CheckFileIndex(const Installation& inst, DryRun& dry) {
  const Look fbases = dry.LookAt(inst.DataFile("fbases.dat"));
  if (!dry.Usable(fbases, "file-list indexes")) return;
  dry.Reads(fbases, fbases.size / RecFileBase112::kSize, "file bases");
  uint64_t lists = 0;
  uint64_t records = 0;
  // A list that two bases name, however they spell it, gets one index.
  std::set<EntryId> seen;
  for (const Base& base : dry.ReadBases("fbases.dat", RecFileBase112::kSize, false)) {
    EntryId entry;
    (void)EntryOf(inst.fs(), inst.DataFile(base.name + ".dfx"), &entry);
    if (!seen.insert(entry).second) continue;
    const Look dir = dry.LookAt(inst.DataFile(base.name + ".dir"));
    if (!dir.exists) continue;
    if (!dir.openable) {
      dry.RefuseUnopenable(dir, "file-list indexes");
      continue;
    }
    const std::string index = inst.DataFile(base.name + ".dfx");
    if (!dry.Creatable(index)) continue;
    ++lists;
    records += dir.size / kFileListRecordSize;
    dry.space().Writes(DirectoryOf(index), dir.size / kFileListRecordSize * kFileIndexKeySize,
                       dry.LookAt(index).size);
  }
  dry.Line("    indexes " + Count(lists, "file list", "file lists") +
           " (.dir): " + Records(records));
}

}  // namespace

const Conversion kFileIndexConversion{
    kTitle,
    "file-list indexes, one .dfx file beside each list",
    FileIndexFiles,
    CheckFileIndex,
    UpdateFileIndex110,
};

}  // namespace upgrade
