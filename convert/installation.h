// The installation a run works on: the configuration header read from farlon.dat (which names the
// data directory and the system directory), the file system through which every file is reached,
// the failure of the stage in progress and what the user conversion built. The driver builds one
// at start and hands it to every conversion; nothing else carries the header.
//
// Usage:
//   Installation inst(fs);
//   if (inst.Load(&size) != LoadResult::kOk) { ... }
//   inst.DataFile("users.dat");   // DataPath + "users.dat", cut to 255 characters
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "convert/config_header.h"
#include "support/console.h"
#include "support/file_system.h"
#include "support/io_error.h"

namespace upgrade {

class BuiltUserFile;  // convert/users/password.h

class Installation {
 public:
  explicit Installation(FileSystem& fs, ConfigHeader header = {}) : fs_(&fs), header_(header) {}

  FileSystem& fs() const { return *fs_; }
  // Every file access from now on goes through `fs` (a stage's guard); returns the one before.
  FileSystem& UseFileSystem(FileSystem& fs) {
    FileSystem& before = *fs_;
    fs_ = &fs;
    return before;
  }
  const ConfigHeader& header() const { return header_; }
  ConfigHeader& header() { return header_; }

  std::string Version() const { return header_.Version(); }
  std::string DataPath() const { return header_.DataPath(); }
  std::string SystemPath() const { return header_.SystemPath(); }
  // `DataPath` followed directly by `name`, cut to 255 characters.
  std::string DataFile(const std::string& name) const;
  // The directory the data files are looked up in ("" for the current one).
  std::string DataDir() const { return DirectoryOf(DataPath()); }
  // The root directory of the installation, which holds farlon.dat: the current directory.
  std::string RootFile(const std::string& name) const { return name; }

  // Prints the conversion's failure line and keeps `error` as the reason the stage failed: the
  // first one a stage meets is the one the driver tells the sysop.
  void Fail(const IoError& error, std::string_view line) const;
  // The same with the line that FailureMessage makes of the error ("UNABLE TO OPEN USERS.DAT").
  void Fail(const IoError& error) const { Fail(error, FailureMessage(error)); }
  // Keeps the reason without a line (a failure whose line is printed elsewhere).
  void NoteFailure(const IoError& error) const;
  const std::optional<IoError>& failure() const { return failure_; }
  void ClearFailure() { failure_.reset(); }

  // Reads the header from farlon.dat (see LoadHeader).
  LoadResult Load(int64_t* file_size, bool for_writing = true, IoError* why = nullptr) {
    return LoadHeader(*fs_, &header_, file_size, for_writing, why);
  }
  // Stores a new version in farlon.dat and, once it is on disk, in the header.
  IoStatus RecordVersion(std::string_view version) {
    return upgrade::RecordVersion(*fs_, &header_, version);
  }

  // users.new as the user conversion of this run wrote it (a keyed digest and a size, kept in
  // memory only), so that the password stage that follows in the same run need not derive its
  // passwords again; null when there is none. The conversions, which see the installation as
  // const, fill and read it.
  const std::shared_ptr<const BuiltUserFile>& built_users() const { return built_users_; }
  void KeepBuiltUsers(std::shared_ptr<const BuiltUserFile> built) const {
    built_users_ = std::move(built);
  }
  // A stage put back leaves no file built in this run on disk.
  void ForgetBuiltUsers() const { built_users_.reset(); }

  // What the run converted, for the summary at its end: for each kind of thing ("records of
  // users.dat", "lastread files") the count of the conversion that last converted it, in the
  // order first counted. A conversion counts once it has succeeded; the driver takes the counts
  // of a stage that was put back away again (RestoreCounts).
  using Counts = std::vector<std::pair<std::string, uint64_t>>;
  void Count(std::string_view what, uint64_t n) const;
  const Counts& counts() const { return counts_; }
  void RestoreCounts(Counts counts) { counts_ = std::move(counts); }

 private:
  FileSystem* fs_;
  ConfigHeader header_;
  // Conversions get the installation read-only; the reason of a failure is what they leave in it.
  mutable std::optional<IoError> failure_;
  mutable std::shared_ptr<const BuiltUserFile> built_users_;
  mutable Counts counts_;
};

}  // namespace upgrade
