// The installation a run works on: the configuration header read from farlon.dat (which names the
// data directory and the system directory) and the file system through which every file is
// reached. The driver builds one at start and hands it, read-only, to every conversion; nothing
// else carries the header. What changes while a run goes on is in its RunContext.
//
// Usage:
//   Installation inst(fs);
//   if (inst.Load(&size) != LoadResult::kOk) { ... }
//   inst.DataFile("users.dat");   // DataPath + "users.dat", cut to 255 characters
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "convert/config_header.h"
#include "support/console.h"
#include "support/file_system.h"
#include "support/io_error.h"

namespace upgrade {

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

  // Reads the header from farlon.dat (see LoadHeader).
  LoadResult Load(int64_t* file_size, bool for_writing = true, IoError* why = nullptr) {
    return LoadHeader(*fs_, &header_, file_size, for_writing, why);
  }
  // Stores a new version in farlon.dat and, once it is on disk, in the header.
  IoStatus RecordVersion(std::string_view version, Console& console) {
    return upgrade::RecordVersion(*fs_, &header_, version, console);
  }

 private:
  FileSystem* fs_;
  ConfigHeader header_;
};

}  // namespace upgrade
