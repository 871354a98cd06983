#include "driver/stage_files.h"

#include <set>

#include "convert/areas/file_base.h"
#include "convert/areas/message_base.h"
#include "driver/config_header.h"
#include "support/file_system.h"
#include "support/record.h"
#include "support/record_stream.h"
#include "support/strings.h"

namespace upgrade {
namespace {

// A temporary file left by an earlier run is emptied and written into when it is created again.
constexpr BackupKind kTemporary = BackupKind::kCopy;

class ListBuilder {
 public:
  void Add(const std::string& path, BackupKind backup) {
    if (!seen_.insert(path).second) return;
    FileInfo info;
    const int e = Fs().Stat(path, &info);
    // A file that cannot be looked at is not taken for a missing one, which a restore removes.
    if (e != 0 && !PathMissing(e) && list_.error.empty()) list_.error = "UNABLE TO READ " + path;
    list_.files.push_back({path, e == 0, backup});
  }
  void AddData(const std::string& name, BackupKind backup) { Add(DataFile(name), backup); }
  // The converted file replaces `name`.dat through `name`.new.
  void AddReplaced(const std::string& name) {
    AddData(name + ".dat", BackupKind::kLink);
    AddData(name + ".new", kTemporary);
  }
  void Fail(const std::string& file) {
    if (list_.error.empty()) list_.error = "UNABLE TO READ " + StrUpper(file);
  }
  StageFileList Take() { return std::move(list_); }

 private:
  StageFileList list_;
  std::set<std::string> seen_;
};

// Calls `each` with every record of a base file of the data directory. A missing file has no
// bases; one that cannot be read to its end makes the list incomplete.
template <typename Each>
void ForEachBase(ListBuilder& list, const char* file, uint32_t size, Each each) {
  RecordReader reader(size);
  const int32_t open = reader.Open(DataFile(file));
  if (open == kIoNotFound) return;
  if (open != kIoOk) {
    list.Fail(file);
    return;
  }
  while (const uint8_t* rec = reader.Next()) each(ConstBytes(rec, size));
  if (reader.error() != kIoOk) list.Fail(file);
  reader.Close();
}

std::string MessageBaseFile(ConstBytes base, const char* ext) {
  return JoinPath(GetStr(base, RecMessageBase112::kPath),
                  GetStr(base, RecMessageBase112::kFileName) + ext);
}

std::string FileBaseFile(ConstBytes base, const char* ext) {
  return DataFile(GetStr(base, RecFileBase112::kFileName) + ext);
}

void Stage1(ListBuilder& list) {
  ForEachBase(list, "mbases.dat", RecMessageBase112::kSize,
              [&](ConstBytes base) { list.Add(MessageBaseFile(base, ".jlr"), BackupKind::kCopy); });
  list.AddData("groups_g.dat", BackupKind::kLink);
  list.AddData("groups_f.dat", BackupKind::kLink);
  list.AddData("newgroups.temp", kTemporary);
  // An index is created by truncating an existing one and writing into it.
  ForEachBase(list, "fbases.dat", RecFileBase112::kSize,
              [&](ConstBytes base) { list.Add(FileBaseFile(base, ".dfx"), BackupKind::kCopy); });
}

void Stage3(ListBuilder& list) {
  ForEachBase(list, "mbases.dat", RecMessageBase112::kSize, [&](ConstBytes base) {
    list.Add(MessageBaseFile(base, ".scn"), BackupKind::kLink);
    list.Add(MessageBaseFile(base, ".newscn"), kTemporary);
  });
  ForEachBase(list, "fbases.dat", RecFileBase112::kSize, [&](ConstBytes base) {
    list.Add(FileBaseFile(base, ".scn"), BackupKind::kLink);
    list.Add(FileBaseFile(base, ".newscn"), kTemporary);
  });
}

// The configuration passes replace farlon.dat through farlon.tmp.
void ConfigPass(ListBuilder& list) {
  list.Add(kConfigFile, BackupKind::kLink);
  list.Add("farlon.tmp", kTemporary);
}

}  // namespace

StageFileList StageFiles(std::string_view entry, bool password_mode) {
  ListBuilder list;
  if (password_mode) {
    list.AddReplaced("users");
    return list.Take();
  }
  if (entry == "1.10 A11") {
    Stage1(list);
  } else if (entry == "1.12 A3") {
    list.AddReplaced("theme");
  } else if (entry == "1.12 A19") {
    Stage3(list);
  } else if (entry == "1.12 A37") {
    ConfigPass(list);
    for (const char* name : {"users", "fbases", "mbases", "servers", "event"}) {
      list.AddReplaced(name);
    }
  } else if (entry == "1.12 A39") {
    list.AddReplaced("users");
    ConfigPass(list);
  } else {
    return list.Take();
  }
  // The version of every stage is written into farlon.dat itself; the configuration passes
  // have already put it in the list as a file replaced by a rename.
  list.Add(kConfigFile, BackupKind::kCopy);
  return list.Take();
}

}  // namespace upgrade
