#include "convert/areas/file_index.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <functional>
#include <optional>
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
#include "support/parallel_records.h"
#include "support/strings.h"

namespace upgrade {
namespace {

constexpr const char* kTitle = "Creating filebase list indexes           : ";

constexpr int32_t kBaseBufferBytes = 8192;
constexpr int32_t kListBufferBytes = 16384;
constexpr int32_t kIndexBufferBytes = 4096;
constexpr int32_t kKeySize = kFileIndexKeySize;

// What became of one list's index: nothing to tell, or the failure and its line.
struct IndexResult {
  std::optional<IoError> error;
  std::string line;
};

IndexResult Failed(const IoStatus& status, std::string line) {
  return {status.error(), std::move(line)};
}

// The list of a file base record and the index built beside it, in the data directory.
struct IndexFiles {
  std::string name;  // the base's, without extension
  std::string list;
  std::string index;
};

IndexFiles IndexFilesOf(const Installation& inst, ConstBytes base) {
  const std::string name = GetStr(base, RecFileBase112::kFileName);
  return {name, inst.DataFile(name + ".dir"), inst.DataFile(name + ".dfx")};
}

// Writes the index of one list. An index that could not be written whole, or whose list could
// not be read to its end, is removed rather than left shorter than its list, and the failure is
// returned; none when the index is complete or the list does not exist. A list that cannot even
// be looked up may hold data that must not be passed over.
IndexResult BuildIndex(const Installation& inst, const IndexFiles& files) {
  TFileBuffer list(inst.fs(), kListBufferBytes);
  TFileBuffer index(inst.fs(), kIndexBufferBytes);
  const std::string& list_path = files.list;
  const std::string upper = StrUpper(files.name);
  if (!list.OpenStream(list_path, kFileListRecordSize, TFileBuffer::kOpenExisting, kShared, 0)) {
    if (list.status().missing()) return {};
    return Failed(list.status(), "UNABLE TO OPEN " + upper + ".DIR");
  }
  const std::string& index_path = files.index;
  // An index that replaces an old one keeps its owner; a first index takes its list's.
  const FileOwner owner = OwnerFor(inst.fs(), {index_path, list_path}, inst.DataDir());
  if (!index.OpenStream(index_path, kKeySize, TFileBuffer::kCreate, kShared, 0, owner)) {
    return Failed(index.status(), "UNABLE TO CREATE " + upper + ".DFX");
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
  if (read_all && written) return {};
  FileErase(inst.fs(), index_path);
  if (read_all) return Failed(index.status(), "UNABLE TO WRITE " + upper + ".DFX");
  return Failed(list.status(), "UNABLE TO READ " + upper + ".DIR");
}

// One base's index on its way through RunInOrder.
struct IndexItem {
  IndexFiles files;
  EntryId index;  // with more than one thread: the index file, which one thread at a time writes
  IndexResult result;
};

}  // namespace

int64_t FileNameKey(std::string_view name) {
  return StringCRC64(StrUpper(name));
}

bool UpdateFileIndex110(const Installation& inst, RunContext& run) {
  run.Say(kTitle);
  TFileBuffer bases(inst.fs(), kBaseBufferBytes);
  const std::string bases_path = inst.DataFile("fbases.dat");
  if (!bases.OpenStream(bases_path, RecFileBase112::kSize, TFileBuffer::kOpenExisting, kShared,
                        0)) {
    if (!bases.status().missing()) {
      run.Fail(bases.status().error());
      return false;
    }
    run.SayLine("DONE");
    return true;
  }
  // The indexes are built on several threads at once, and their results taken in the order of
  // the bases: the first failure in that order is the one told, as if they went one by one.
  const unsigned threads = FileThreads(inst.fs());
  std::vector<IndexItem> items(OrderedSlots(threads));
  // The index files being built: two bases that name one list, however they spell it, build its
  // index one after the other.
  std::multiset<EntryId> building;
  std::array<uint8_t, RecFileBase112::kSize> rec;
  uint64_t indexed = 0;
  OrderedWork work;
  work.make = [&](size_t slot, const std::function<bool()>& drain) {
    if (bases.Eof() || !bases.ReadRecord(rec.data())) return OrderedWork::Made::kNone;
    IndexItem& item = items[slot];
    item.files = IndexFilesOf(inst, rec);
    item.result = {};
    if (threads >= 2) {
      // A directory that cannot be looked at leaves the spelling, and the build tells why.
      (void)EntryOf(inst.fs(), item.files.index, &item.index);
      if (building.count(item.index) != 0 && !drain()) return OrderedWork::Made::kNone;
      building.insert(item.index);
    }
    return OrderedWork::Made::kItem;
  };
  work.work = [&](size_t slot) {
    IndexItem& item = items[slot];
    item.result = BuildIndex(inst, item.files);
  };
  const auto built = [&](const IndexItem& item) {
    if (threads >= 2) building.erase(building.find(item.index));
  };
  work.finish = [&](size_t slot) {
    const IndexItem& item = items[slot];
    built(item);
    if (!item.result.error) {
      ++indexed;
      return true;
    }
    run.Fail(*item.result.error, item.result.line);
    return false;
  };
  // An index built after the failure is put back with the stage's other files.
  work.discard = [&](size_t slot) { built(items[slot]); };
  if (!RunInOrder(work, threads)) return false;
  const bool read_all = !bases.Failed();
  bases.CloseStream();
  if (!read_all) {
    run.Fail(bases.status().error(), "UNABLE TO READ FBASES.DAT");
    return false;
  }
  run.SayLine("DONE");
  run.Count("file lists indexed", indexed);
  return true;
}

namespace {

void FileIndexFiles(FileList& list) {
  // An index is created anew: an old one is unlinked first, so its second name keeps it.
  list.ForEachBase("fbases.dat", RecFileBase112::kSize, [&](ConstBytes base) {
    list.Replaced(IndexFilesOf(list.installation(), base).index);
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
  dry.ForEachRecord(fbases.path, RecFileBase112::kSize, [&](ConstBytes base) {
    const IndexFiles files = IndexFilesOf(inst, base);
    EntryId entry;
    (void)EntryOf(inst.fs(), files.index, &entry);
    if (!seen.insert(entry).second) return;
    const Look dir = dry.LookAt(files.list);
    if (!dir.exists) return;
    if (!dir.openable) {
      dry.RefuseUnopenable(dir, "file-list indexes");
      return;
    }
    if (!dry.Creatable(files.index)) return;
    const uint64_t keys = dir.size / kFileListRecordSize;
    ++lists;
    records += keys;
    dry.space().Writes(DirectoryOf(files.index), keys * kFileIndexKeySize,
                       dry.LookAt(files.index).size);
    dry.Writes(files.index, keys, kFileIndexKeySize);
  });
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
