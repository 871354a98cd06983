#include "driver/check.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "convert/areas/file_base.h"
#include "convert/areas/file_index.h"
#include "convert/areas/groups.h"
#include "convert/areas/lastread.h"
#include "convert/areas/message_base.h"
#include "convert/areas/scan.h"
#include "convert/system/system.h"
#include "convert/users/user.h"
#include "convert/users/user110.h"
#include "convert/users/user_file.h"
#include "driver/banner.h"
#include "driver/config_header.h"
#include "driver/journal.h"
#include "driver/stage_files.h"
#include "support/console.h"
#include "support/file_system.h"
#include "support/record.h"
#include "support/record_stream.h"
#include "support/strings.h"

namespace upgrade {
namespace {

// What the check learns about one file without changing it.
struct Look {
  std::string path;
  bool exists = false;
  bool regular = false;
  bool openable = false;  // opens for reading and writing, as every conversion opens its files
  uint64_t size = 0;
};

// `source` holds what `path` will hold when the run looks at it (see Check::Source); empty for a
// file that will not exist.
Look LookAt(const std::string& path, const std::string& source) {
  Look look;
  look.path = path;
  if (source.empty()) return look;
  FileSystem& fs = Fs();
  FileInfo info;
  if (fs.Stat(source, &info) != 0) return look;
  look.exists = true;
  look.regular = info.is_regular;
  look.size = info.size > 0 ? static_cast<uint64_t>(info.size) : 0;
  int fd = -1;
  if (look.regular && fs.Open(source, O_RDWR, 0, &fd) == 0) {
    look.openable = true;
    fs.Close(fd);
  }
  return look;
}

bool DirectoryExists(const std::string& dir) {
  if (dir.empty()) return true;
  FileInfo info;
  return Fs().Stat(dir, &info) == 0 && info.is_directory;
}

std::string Count(uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string Records(uint64_t n) {
  return Count(n, "record", "records");
}

// The free space a run needs on each file system: the new files of a stage exist beside the old
// ones until they replace them, and what a stage adds for good stays for the stages after it.
class SpaceNeed {
 public:
  // A file of `new_bytes` written in `dir` during the current stage; `old_bytes` is what it
  // replaces there at the stage's end (0 for a file that is added).
  void Writes(const std::string& dir, uint64_t new_bytes, uint64_t old_bytes) {
    Device* d = DeviceOf(dir);
    if (d == nullptr) return;
    d->stage_new += new_bytes;
    d->stage_delta += static_cast<int64_t>(new_bytes) - static_cast<int64_t>(old_bytes);
  }

  void EndStage() {
    for (auto& [id, d] : devices_) {
      const int64_t peak = d.growth + static_cast<int64_t>(d.stage_new);
      d.need = std::max(d.need, peak);
      d.growth += d.stage_delta;
      d.stage_new = 0;
      d.stage_delta = 0;
    }
  }

  // Prints one line per file system; false when a run would not fit on one of them.
  bool Print() const {
    bool fits = true;
    for (const auto& [id, d] : devices_) {
      const uint64_t need = d.need > 0 ? static_cast<uint64_t>(d.need) : 0;
      std::string line = "  file system of " + d.dir + ": " + std::to_string(d.available) +
                         " bytes free, a run needs up to " + std::to_string(need);
      if (need > d.available) {
        line += ": NOT ENOUGH SPACE";
        fits = false;
      }
      SayLine(line);
    }
    return fits;
  }

 private:
  struct Device {
    std::string dir;  // the first directory seen on it
    uint64_t available = 0;
    int64_t growth = 0;  // what the stages so far added for good
    int64_t need = 0;
    uint64_t stage_new = 0;
    int64_t stage_delta = 0;
  };

  Device* DeviceOf(const std::string& dir) {
    auto known = dirs_.find(dir);
    if (known != dirs_.end()) return &devices_[known->second];
    SpaceInfo info;
    if (Fs().Space(dir.empty() ? "." : dir, &info) != 0) return nullptr;
    dirs_[dir] = info.device;
    Device& d = devices_[info.device];
    if (d.dir.empty()) {
      d.dir = dir.empty() ? "." : dir;
      d.available = info.available;
    }
    return &d;
  }

  std::map<std::string, uint64_t> dirs_;
  std::map<uint64_t, Device> devices_;
};

// A message or file base as the stages before the base conversion see it.
struct Base {
  std::string name;  // FileName
  std::string dir;   // where its per-base files lie
};

class Check {
 public:
  explicit Check(const Chain& chain) : chain_(chain) {}

  int Run();

 private:
  // The stages, each describing what it would read and write.
  void Lastread();
  void Groups();
  void FileIndex();
  void Themes();
  void Scan();
  void Configuration();
  void UserBase();
  void Passwords();
  void DescribeStage(std::string_view entry);
  void DataCopy(const char* title, const char* old_name, uint32_t old_size, const char* new_name,
                uint32_t new_size);

  // A data file that a conversion reads whole and replaces by a new one: its lines, its
  // problems and its space. Returns the whole records, or -1 when the conversion would fail.
  int64_t ConvertedFile(const char* old_name, uint32_t old_size, const char* new_name,
                        uint32_t new_size, const char* missing_word);
  // A file that a conversion creates (or empties) beside the files it reads.
  bool Creatable(const std::string& path);

  // Where the content that a run finds under `path` is now: the backup of the journal that the
  // run restores first, "" for a file that the restore removes, or the path itself.
  std::string Source(const std::string& path) const;
  Look LookAt(const std::string& path) const { return upgrade::LookAt(path, Source(path)); }
  bool LookAtJournal();
  void PrintFirst() const;
  void Backups(std::string_view entry);

  void Reads(const Look& look, uint64_t records, const std::string& what);
  void Drop(const std::string& text) { drops_.push_back(text); }
  void Refuse(const std::string& text) { refusals_.push_back(text); }
  void DropTrailing(const Look& look, uint32_t record_size);

  std::vector<Base> ReadBases(const char* name, uint32_t size, bool message_bases);
  uint64_t UsersWithPassword(const StrField& field);
  void NoteMissingDirectory(const Base& base);

  const Chain& chain_;
  SpaceNeed space_;
  std::map<std::string, std::string> restored_;  // path -> backup ("" : removed) of the journal
  std::vector<std::string> first_;               // what a run would do before its stages
  std::vector<std::string> drops_;
  std::vector<std::string> refusals_;
  std::vector<std::string> missing_dirs_;  // bases already reported, name and directory
  // The user conversion of stage 1.12 A37 hashes the password text of every user who has one
  // and keeps the text for stage 1.12 A39: when both run, the password stage converts the
  // users that the user conversion wrote.
  struct ConvertedUsers {
    uint64_t records = 0;
    uint64_t passwords = 0;
  };
  std::optional<ConvertedUsers> converted_users_;
};

std::string Check::Source(const std::string& path) const {
  const auto restored = restored_.find(path);
  return restored == restored_.end() ? path : restored->second;
}

// A run restores first what the journal of an unfinished stage kept; from then on the check
// looks at the files as they will be. False when a run would refuse to start; the reason has
// been printed.
bool Check::LookAtJournal() {
  Journal journal;
  bool found = false;
  if (!ReadUsableJournal(&journal, &found)) return false;
  if (!found) return true;
  if (journal.entry != Header().Version()) {
    first_.push_back("remove " + JournalPath() + " and its backups, left by the stage from " +
                     journal.entry + ", which completed");
    return true;
  }
  uint64_t kept = 0;
  for (const JournalEntry& file : journal.files) {
    restored_[file.path] = file.backed_up ? file.backup : std::string();
    if (file.backed_up) ++kept;
  }
  first_.push_back("restore the files of the stage from " + journal.entry +
                   ", which an earlier run left unfinished, from " + JournalPath() + " (" +
                   Count(kept, "kept file", "kept files") + ", " +
                   Count(journal.files.size() - kept, "file", "files") +
                   " that the stage may have created)");
  SayLine("An earlier run stopped during the stage from " + journal.entry +
          ": a run would first put");
  SayLine("its files back. What follows is what the run finds then.");
  SayLine("");
  return true;
}

void Check::PrintFirst() const {
  if (first_.empty()) return;
  SayLine("Before its stages, a run would:");
  for (const std::string& text : first_) SayLine("  " + text);
}

// The undo journal keeps every file of a stage in the data directory: a second name costs
// nothing, a copy (files written in place, and files on another file system) costs its size
// until the stage ends.
void Check::Backups(std::string_view entry) {
  const StageFileList list = StageFiles(entry, false);
  if (!list.error.empty()) {
    Refuse(list.error + ": a run could not keep the files of this stage");
    return;
  }
  const std::string data_dir = DirectoryOf(DataFile("x"));
  SpaceInfo data_fs;
  if (Fs().Space(data_dir.empty() ? "." : data_dir, &data_fs) != 0) return;
  uint64_t copied = 0;
  for (const StageFile& file : list.files) {
    if (!file.exists) continue;
    const Look look = LookAt(file.path);
    bool copy = file.backup == BackupKind::kCopy;
    SpaceInfo info;
    const std::string dir = DirectoryOf(file.path);
    if (!copy && Fs().Space(dir.empty() ? "." : dir, &info) == 0 && info.device != data_fs.device) {
      copy = true;
    }
    if (copy) copied += look.size;
  }
  space_.Writes(data_dir, copied, copied);
}

void Check::Reads(const Look& look, uint64_t records, const std::string& what) {
  SayLine("    reads " + look.path + ": " + Records(records) +
          (what.empty() ? "" : " (" + what + ")"));
}

void Check::DropTrailing(const Look& look, uint32_t record_size) {
  const uint64_t piece = look.size % record_size;
  if (piece == 0) return;
  Drop(look.path + ": a trailing piece of " + Count(piece, "byte", "bytes") +
       ", shorter than one record of " + std::to_string(record_size) + ", would be dropped");
}

bool Check::Creatable(const std::string& path) {
  const Look look = LookAt(path);
  if (look.exists && !look.openable) {
    Refuse(path + " exists and cannot be opened for writing: it cannot be created anew");
    return false;
  }
  SpaceInfo info;
  const std::string dir = DirectoryOf(path);
  if (!look.exists && (Fs().Space(dir.empty() ? "." : dir, &info) != 0 || !info.writable)) {
    Refuse(path + " cannot be created: its directory is not writable");
    return false;
  }
  return true;
}

std::vector<Base> Check::ReadBases(const char* name, uint32_t size, bool message_bases) {
  std::vector<Base> bases;
  RecordReader reader(size);
  if (reader.Open(Source(DataFile(name))) != kIoOk) return bases;
  while (const uint8_t* rec = reader.Next()) {
    ConstBytes bytes(rec, size);
    if (message_bases) {
      bases.push_back(
          {GetStr(bytes, RecMessageBase112::kFileName), GetStr(bytes, RecMessageBase112::kPath)});
    } else {
      bases.push_back({GetStr(bytes, RecFileBase112::kFileName), Header().DataPath()});
    }
  }
  reader.Close();
  return bases;
}

uint64_t Check::UsersWithPassword(const StrField& field) {
  uint64_t n = 0;
  RecordReader reader(kRecUser110Size);
  if (reader.Open(Source(DataFile(kUsersFile))) != kIoOk) return 0;
  while (const uint8_t* rec = reader.Next()) {
    if (!GetStr(ConstBytes(rec, kRecUser110Size), field).empty()) ++n;
  }
  reader.Close();
  return n;
}

void Check::NoteMissingDirectory(const Base& base) {
  const std::string key = base.name + "\n" + base.dir;
  if (std::find(missing_dirs_.begin(), missing_dirs_.end(), key) != missing_dirs_.end()) return;
  missing_dirs_.push_back(key);
  Drop("base " + base.name + ": its directory " + base.dir +
       " does not exist: a run would convert none of its files");
}

void Check::Lastread() {
  SayLine("  lastread pointers, rewritten in place");
  const Look mbases = LookAt(DataFile("mbases.dat"));
  if (!mbases.exists) {
    SayLine("    no " + mbases.path + ": nothing to do");
    return;
  }
  if (!mbases.openable) {
    Refuse(mbases.path + " cannot be opened: the lastread conversion would fail");
    return;
  }
  Reads(mbases, mbases.size / RecMessageBase112::kSize, "message bases");
  const Look users = LookAt(DataFile(kUsersFile));
  if (users.exists && !users.openable) {
    Refuse(users.path + " cannot be opened: the lastread conversion would fail");
    return;
  }
  if (users.exists) {
    Reads(users, users.size / kRecUser110Size, "users");
  } else {
    // Without a user file no record number names a user.
    Drop(users.path + " does not exist: every lastread pointer would be set to -1, no user");
  }
  uint64_t files = 0;
  uint64_t records = 0;
  std::set<std::string> seen;  // a file that two bases share is rewritten once
  for (const Base& base : ReadBases("mbases.dat", RecMessageBase112::kSize, true)) {
    if (!DirectoryExists(DirectoryOf(JoinPath(base.dir, "x")))) {
      NoteMissingDirectory(base);
      continue;
    }
    const Look jlr = LookAt(JoinPath(base.dir, base.name + ".jlr"));
    if (!jlr.exists || !seen.insert(jlr.path).second) continue;
    if (!jlr.openable) {
      Refuse(jlr.path + " cannot be opened: the lastread conversion would fail");
      continue;
    }
    ++files;
    records += jlr.size / kLastreadSize;
  }
  SayLine("    rewrites " + Count(files, "lastread file", "lastread files") +
          " (.jlr): " + Records(records));
}

void Check::Groups() {
  SayLine("  groups, each file through newgroups.temp");
  for (const char* name : {"groups_g.dat", "groups_f.dat"}) {
    const Look look = LookAt(DataFile(name));
    if (!look.exists) {
      SayLine("    no " + look.path + ": nothing to do");
      continue;
    }
    if (!look.openable) {
      Refuse(look.path + " cannot be opened: the group conversion would fail");
      continue;
    }
    const uint64_t records = look.size / kRecGroup110Size;
    Reads(look, records, "");
    DropTrailing(look, kRecGroup110Size);
    if (!Creatable(DataFile("newgroups.temp"))) continue;
    space_.Writes(DirectoryOf(look.path), records * kRecGroupSize, look.size);
  }
}

void Check::FileIndex() {
  SayLine("  file-list indexes, one .dfx file beside each list");
  const Look fbases = LookAt(DataFile("fbases.dat"));
  if (!fbases.exists) {
    SayLine("    no " + fbases.path + ": nothing to do");
    return;
  }
  if (!fbases.openable) {
    Refuse(fbases.path + " cannot be opened: the file-list indexes would fail");
    return;
  }
  Reads(fbases, fbases.size / RecFileBase112::kSize, "file bases");
  uint64_t lists = 0;
  uint64_t records = 0;
  for (const Base& base : ReadBases("fbases.dat", RecFileBase112::kSize, false)) {
    const Look dir = LookAt(DataFile(base.name + ".dir"));
    if (!dir.exists) continue;
    if (!dir.openable) {
      Refuse(dir.path + " cannot be opened: the file-list indexes would fail");
      continue;
    }
    const std::string index = DataFile(base.name + ".dfx");
    if (!Creatable(index)) continue;
    ++lists;
    records += dir.size / kFileListRecordSize;
    space_.Writes(DirectoryOf(index), dir.size / kFileListRecordSize * kFileIndexKeySize,
                  LookAt(index).size);
  }
  SayLine("    indexes " + Count(lists, "file list", "file lists") +
          " (.dir): " + Records(records));
}

void Check::Themes() {
  SayLine("  themes");
  const Look theme = LookAt(DataFile("theme.dat"));
  if (!theme.exists || !theme.openable) {
    Refuse(theme.path + (theme.exists ? " cannot be opened" : " does not exist") +
           ": a run would end at version 1.12 A3");
    return;
  }
  const uint64_t records = theme.size / kRecTheme110Size;
  Reads(theme, records, "");
  SayLine("    writes " + DataFile("theme.new") + ": " + Records(records));
  DropTrailing(theme, kRecTheme110Size);
  if (Creatable(DataFile("theme.new"))) {
    space_.Writes(DirectoryOf(theme.path), records * kRecThemeSize, theme.size);
  }
}

void Check::Scan() {
  SayLine("  scan settings, one record per user in every scan file, each through .newscn");
  const Look users = LookAt(DataFile(kUsersFile));
  const Look mbases = LookAt(DataFile("mbases.dat"));
  const Look fbases = LookAt(DataFile("fbases.dat"));
  bool can_run = true;
  for (const Look* look : {&users, &mbases, &fbases}) {
    if (!look->exists || !look->openable) {
      Refuse(look->path + (look->exists ? " cannot be opened" : " does not exist") +
             ": the scan conversion would fail");
      can_run = false;
    }
  }
  if (!can_run) return;
  const uint64_t user_count = users.size / kRecUser110Size;
  Reads(users, user_count, "users");
  Reads(mbases, mbases.size / RecMessageBase112::kSize, "message bases");
  Reads(fbases, fbases.size / RecFileBase112::kSize, "file bases");

  uint64_t files = 0;
  uint64_t old_records = 0;
  auto one_base = [&](const Base& base, uint32_t old_size, uint32_t new_size) {
    if (!DirectoryExists(DirectoryOf(JoinPath(base.dir, "x")))) {
      NoteMissingDirectory(base);
      return;
    }
    const Look scan = LookAt(JoinPath(base.dir, base.name + ".scn"));
    if (scan.exists && !scan.openable) {
      Refuse(scan.path + " cannot be opened: the scan conversion would fail");
      return;
    }
    if (!Creatable(JoinPath(base.dir, base.name + ".newscn"))) return;
    ++files;
    const uint64_t stored = scan.size / old_size;
    old_records += stored;
    DropTrailing(scan, old_size);
    if (stored > user_count) {
      Drop(scan.path + ": " + Records(stored - user_count) +
           " past the last user would be dropped");
    }
    space_.Writes(DirectoryOf(scan.path), user_count * new_size, scan.size);
  };
  for (const Base& base : ReadBases("mbases.dat", RecMessageBase112::kSize, true)) {
    one_base(base, kRecMsgScan110Size, kRecMsgScanSize);
  }
  for (const Base& base : ReadBases("fbases.dat", RecFileBase112::kSize, false)) {
    one_base(base, kRecFileScan110Size, kRecFileScanSize);
  }
  SayLine("    reads " + Records(old_records) + " of the old scan files");
  SayLine("    writes " + Count(files, "scan file", "scan files") + " (.scn) of " +
          Records(user_count) + " each");
}

void Check::Configuration() {
  SayLine("  configuration, " + std::string(kConfigFile) + " rewritten whole");
  if (Creatable("farlon.tmp")) space_.Writes("", kConfigRecordSize, kConfigRecordSize);
}

int64_t Check::ConvertedFile(const char* old_name, uint32_t old_size, const char* new_name,
                             uint32_t new_size, const char* missing_word) {
  const Look old = LookAt(DataFile(old_name));
  if (!old.exists) {
    SayLine("    no " + old.path + ": nothing to convert (" + missing_word + ")");
    return 0;
  }
  if (!old.openable) {
    Refuse(old.path + " cannot be opened: its conversion would fail");
    return -1;
  }
  const std::string new_path = DataFile(new_name);
  const uint64_t records = old.size / old_size;
  Reads(old, records, "");
  SayLine("    writes " + new_path + ": " + Records(records));
  DropTrailing(old, old_size);
  if (!Creatable(new_path)) return -1;
  space_.Writes(DirectoryOf(new_path), records * new_size, old.size);
  return static_cast<int64_t>(records);
}

void Check::DataCopy(const char* title, const char* old_name, uint32_t old_size,
                     const char* new_name, uint32_t new_size) {
  SayLine(std::string("  ") + title);
  const char* missing =
      std::string_view(old_name) == "servers.dat" || std::string_view(old_name) == "event.dat"
          ? "File not found"
          : "No database found";
  ConvertedFile(old_name, old_size, new_name, new_size, missing);
}

void Check::UserBase() {
  SayLine("  users");
  const uint64_t passwords = UsersWithPassword(RecUser110::kPassword);
  const int64_t records =
      ConvertedFile(kUsersFile, kRecUser110Size, kUsersNewFile, kRecUserSize, "No database found");
  if (records > 0) SayLine("    hashes the passwords of " + Count(passwords, "user", "users"));
  if (records >= 0) converted_users_ = ConvertedUsers{static_cast<uint64_t>(records), passwords};
}

void Check::Passwords() {
  SayLine("  passwords");
  if (!converted_users_) {
    const uint64_t passwords = UsersWithPassword(RecUser::kOldPassword);
    const int64_t records =
        ConvertedFile(kUsersFile, kRecUserSize, kUsersNewFile, kRecUserSize, "No database found");
    if (records > 0) SayLine("    hashes the passwords of " + Count(passwords, "user", "users"));
    return;
  }
  // The user file as the user conversion of this run leaves it: its records, whole, and the
  // password text of every user who had one, carried over for this stage.
  const std::string path = DataFile(kUsersFile);
  if (converted_users_->records == 0 && !LookAt(path).exists) {
    SayLine("    no " + path + ": nothing to convert (No database found)");
    return;
  }
  SayLine("    reads " + path +
          " as the user conversion writes it: " + Records(converted_users_->records));
  SayLine("    writes " + DataFile(kUsersNewFile) + ": " + Records(converted_users_->records));
  SayLine("    hashes the passwords of " + Count(converted_users_->passwords, "user", "users"));
  space_.Writes(DirectoryOf(path), converted_users_->records * kRecUserSize,
                converted_users_->records * kRecUserSize);
}

void Check::DescribeStage(std::string_view entry) {
  if (entry == "1.10 A11") {
    Lastread();
    Groups();
    FileIndex();
  } else if (entry == "1.12 A3") {
    Themes();
  } else if (entry == "1.12 A19") {
    Scan();
  } else if (entry == "1.12 A37") {
    Configuration();
    UserBase();
    DataCopy("file bases", "fbases.dat", RecFileBase112::kSize, "fbases.new", RecFileBase::kSize);
    DataCopy("message bases", "mbases.dat", RecMessageBase112::kSize, "mbases.new",
             RecMessageBase::kSize);
    DataCopy("servers", "servers.dat", kRecServer112Size, "servers.new", kRecServerSize);
    DataCopy("events", "event.dat", kRecEvent112Size, "event.new", kRecEventSize);
  } else if (entry == "1.12 A39") {
    Passwords();
    Configuration();
  }
}

bool IsChainEntry(const Chain& chain, std::string_view version) {
  return std::any_of(chain.stages.begin(), chain.stages.end(),
                     [&](const Stage& stage) { return stage.entry == version; });
}

bool Available(const Stage& stage) {
  return std::none_of(stage.routines.begin(), stage.routines.end(),
                      [](Routine r) { return r == nullptr; });
}

int RefuseToStart(const std::string& why) {
  SayLine("");
  SayLine("A run would refuse to start: " + why + ".");
  return 1;
}

int Check::Run() {
  PrintBanner();
  int lock = -1;
  if (const int e = Fs().LockDir("", &lock); e != 0) {
    if (e == EWOULDBLOCK || e == EAGAIN) {
      SayLine("Another upgrade is running in this directory: wait until it has ended");
      return RefuseToStart("a run is in progress");
    }
    SayLine(std::string("Unable to lock this directory: ") + std::strerror(e));
    return RefuseToStart("this directory cannot be locked");
  }
  Fs().Close(lock);

  int64_t size = 0;
  switch (LoadHeader(&size)) {
    case LoadResult::kOk:
      break;
    case LoadResult::kCannotOpen:
      SayLine("Error opening FARLON.DAT run this in root Farlon directory");
      return RefuseToStart("farlon.dat cannot be opened for reading and writing");
    case LoadResult::kTooShort:
      SayLine("FARLON.DAT is too short: it holds " + std::to_string(size) + " bytes of the " +
              std::to_string(kConfigRecordSize) + " of a configuration record");
      return RefuseToStart("farlon.dat is too short");
  }
  std::string version = Header().Version();
  SayLine("Current data file version.....: v" + version);
  SayLine("Latest data file revision is..: v" + std::string(kLatestVersion));
  SayLine("");
  const bool chain_entry = IsChainEntry(chain_, version);
  const std::string data_dir = DirectoryOf(Header().DataPath());
  if (chain_entry && !DirectoryExists(data_dir)) {
    SayLine("Data directory " + data_dir + " does not exist: check DataPath in FARLON.DAT");
    return RefuseToStart("the data directory does not exist");
  }
  if (!LookAtJournal()) return RefuseToStart("the undo journal cannot be used");
  if (version == kLatestVersion) {
    PrintFirst();
    SayLine("No actions to take, your data files are up to date");
    return 0;
  }
  if (!chain_entry) {
    SayLine("The stored version is none that this program converts from: a run would convert");
    SayLine("nothing and leave every file as it is.");
    SayLine("");
    SayLine("A run would not go through.");
    return 1;
  }
  // The data directory names its file system in the report, before any base directory does.
  space_.Writes(data_dir, 0, 0);
  SayLine("A run would perform these stages, in this order:");
  for (const Stage& stage : chain_.stages) {
    if (stage.entry != version) continue;
    SayLine("");
    SayLine("From " + std::string(stage.entry) + " to " + std::string(stage.next) + ":");
    if (!Available(stage)) {
      Refuse("this build has no conversion from version " + std::string(stage.entry));
      break;
    }
    const size_t refused_before = refusals_.size();
    DescribeStage(stage.entry);
    Backups(stage.entry);
    space_.EndStage();
    if (refusals_.size() != refused_before) {
      SayLine("  (a run would stop here: the stages after this one would not run)");
      break;
    }
    version = stage.next;
  }

  SayLine("");
  PrintFirst();
  if (drops_.empty() && refusals_.empty()) {
    SayLine("Nothing would be dropped, skipped or refused.");
  }
  if (!drops_.empty()) {
    SayLine("A run would drop or skip:");
    for (const std::string& text : drops_) SayLine("  " + text);
  }
  if (!refusals_.empty()) {
    SayLine("A run would fail or refuse:");
    for (const std::string& text : refusals_) SayLine("  " + text);
  }
  SayLine("");
  SayLine("Free space:");
  const bool fits = space_.Print();
  SayLine("");
  if (!refusals_.empty() || !fits) {
    SayLine("A run would not go through.");
    return 1;
  }
  SayLine(drops_.empty() ? "A run would go through."
                         : "A run would go through, dropping or skipping what is listed above.");
  return 0;
}

}  // namespace

int RunCheck(const Chain& chain) {
  return Check(chain).Run();
}

}  // namespace upgrade
