#include "convert/conversion.h"

#include <cerrno>

#include "support/console.h"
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
  const EntryId entry =
      backup == BackupKind::kCopy ? WrittenEntryOf(inst_.fs(), path) : EntryOf(inst_.fs(), path);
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
  if (e == 0) {
    file.device = info.device;
    file.inode = info.inode;
  }
  list_.files.push_back(std::move(file));
}

void FileList::ReplacedThroughNew(const std::string& name) {
  Replaced(inst_.DataFile(name + ".dat"));
  Temporary(inst_.DataFile(name + ".new"));
}

std::string FileList::StrUpperOf(const std::string& text) {
  return StrUpper(text);
}

void FileList::Fail(const std::string& file, const IoError& cause) {
  if (!list_.error.empty()) return;
  list_.error = "UNABLE TO READ " + StrUpper(file);
  list_.cause = cause;
}

bool SayCopyResult(const Installation& inst, const CopyOutcome& outcome, std::string_view old_name,
                   std::string_view new_name, std::string_view missing_word,
                   std::string_view open_failure) {
  switch (outcome.result) {
    case CopyResult::kDone:
      SayLine("Success");
      return true;
    case CopyResult::kMissing:
      SayLine(missing_word);
      return true;
    case CopyResult::kCannotOpen:
      inst.Fail(outcome.error, open_failure);
      return false;
    case CopyResult::kCannotCreate:
      inst.Fail(outcome.error, "UNABLE TO CREATE " + std::string(new_name));
      return false;
    case CopyResult::kReadError:
      inst.Fail(outcome.error, "UNABLE TO READ " + std::string(old_name));
      return false;
    case CopyResult::kWriteError:
      inst.Fail(outcome.error, "UNABLE TO WRITE " + std::string(new_name));
      return false;
  }
  return false;
}

}  // namespace upgrade
