#include "convert/conversion.h"

#include <cerrno>
#include <optional>

#include "support/strings.h"

namespace upgrade {

void FileList::Add(const std::string& path, BackupKind backup, bool temporary) {
  if (list_.spelled.count(path) != 0) return;
  // A name holding a NUL byte would be cut there and name another file, even one outside the
  // installation: the stage does not start.
  if (path.find('\0') != std::string::npos) {
    if (list_.error.empty()) {
      list_.error = (record_.empty() ? std::string("A FILE") : record_) +
                    " NAMES A FILE WITH A NUL BYTE IN ITS NAME";
      std::string shown = path;
      for (size_t at = shown.find('\0'); at != std::string::npos; at = shown.find('\0', at)) {
        shown.replace(at, 1, "\\0");
      }
      list_.cause = IoError{IoAction::kLook, EINVAL, shown};
    }
    return;
  }
  // Another spelling of a file already listed is that file: kept, replaced or removed once, as
  // two bases that spell it alike have it.
  EntryId entry;
  EntryId own;
  int looked = EntryOf(inst_.fs(), path, &own);
  entry = own;
  if (looked == 0 && backup == BackupKind::kCopy) looked = WrittenEntryOf(inst_.fs(), path, &entry);
  // A file that cannot be told apart from the others must not be taken for another one.
  if (looked != 0) {
    if (list_.error.empty()) {
      list_.error = "UNABLE TO READ " + path;
      list_.cause = IoError{IoAction::kLook, looked, path};
    }
    return;
  }
  if (const auto it = entries_.find(entry); it != entries_.end()) {
    list_.spelled.emplace(path, it->second);
    return;
  }
  FileInfo info;
  const int e = inst_.fs().Stat(path, &info);
  // A file that cannot be looked at is not taken for a missing one, which a restore removes.
  if (e != 0 && !IsMissingError(e) && list_.error.empty()) {
    list_.error = "UNABLE TO READ " + path;
    list_.cause = IoError{IoAction::kLook, e, path};
  }
  entries_.emplace(entry, list_.files.size());
  list_.spelled.emplace(path, list_.files.size());
  StageFile file{path, e == 0, backup, temporary};
  if (e == 0) file.id = info.id;
  // The directory of the name itself, where a lastread file kept elsewhere has its link.
  file.dir = own.dir;
  if (std::string target; e == 0 && inst_.fs().LinkTarget(path, &target) == 0) {
    file.link = target != path;
  }
  list_.files.push_back(std::move(file));
}

ReplacedFile ThroughNew(const Installation& inst, const std::string& name) {
  return {inst.DataFile(name + ".dat"), inst.DataFile(name + ".new")};
}

void FileList::ReplacedThroughNew(const std::string& name) {
  const ReplacedFile file = ThroughNew(inst_, name);
  Replaced(file.dat);
  Temporary(file.replacement);
}

void FileList::Listed(const std::string& path, uint32_t size, bool exists, KeyedDigest* digest) {
  for (const ListedBaseFile& listed : list_.bases) {
    if (listed.path == path) return;
  }
  ListedBaseFile listed{path, size, exists, {}};
  if (digest != nullptr) {
    const std::optional<KeyedDigest::Mac> mac = digest->Finish();
    if (!mac) {
      Fail(path.substr(DirectoryOf(path).size()), IoError{IoAction::kRead, EIO, path});
      return;
    }
    listed.digest = *mac;
  }
  list_.bases.push_back(listed);
}

IoStatus ReadBaseFileAgain(FileSystem& fs, const ListedBaseFile& listed, ListedBaseFile* now) {
  *now = ListedBaseFile{listed.path, listed.record_size, false, {}};
  RecordReader reader(fs, listed.record_size);
  const IoStatus open = reader.Open(listed.path, kModeRead | kModeShareFlag);
  if (open.missing()) return {};
  if (!open.ok()) return open;
  KeyedDigest digest(kBaseFileKey);
  reader.Tap(&digest);
  while (reader.Next() != nullptr) {
  }
  reader.Close();
  if (reader.failed()) return reader.status();
  const std::optional<KeyedDigest::Mac> mac = digest.Finish();
  if (!mac) return IoError{IoAction::kRead, EIO, listed.path};
  now->exists = true;
  now->digest = *mac;
  return {};
}

std::string FileList::StrUpperOf(const std::string& text) {
  return StrUpper(text);
}

void FileList::Fail(const std::string& file, const IoError& cause) {
  if (!list_.error.empty()) return;
  list_.error = "UNABLE TO READ " + StrUpper(file);
  list_.cause = cause;
}

}  // namespace upgrade
