// The configuration header: the first 341 bytes of farlon.dat, from which every conversion takes
// its paths and the driver the stored data version.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/console.h"
#include "support/io_error.h"
#include "support/record.h"

namespace upgrade {

class FileSystem;

constexpr const char* kConfigFile = "farlon.dat";
// Both configuration passes replace farlon.dat through this file beside it.
constexpr const char* kConfigTempFile = "farlon.tmp";
constexpr uint32_t kHeaderSize = 341;
constexpr uint32_t kConfigRecordSize = 5282;

constexpr StrField kVersionField{0, 8};
constexpr StrField kSystemPathField{17, 80};
constexpr StrField kDataPathField{98, 80};

struct ConfigHeader {
  std::array<uint8_t, kHeaderSize> bytes{};

  std::string Version() const { return GetStr(bytes, kVersionField); }
  std::string SystemPath() const { return GetStr(bytes, kSystemPathField); }
  std::string DataPath() const { return GetStr(bytes, kDataPathField); }
};

enum class LoadResult { kOk, kCannotOpen, kTooShort };

// Opens farlon.dat in the current directory for reading and writing (for reading only when
// `for_writing` is false: a dry run, which must work where the user may only read) and reads the
// header into `*header`. `*file_size` receives the file's length. With kCannotOpen, `*why` (when
// given) says which step failed and the system's reason.
LoadResult LoadHeader(FileSystem& fs, ConfigHeader* header, int64_t* file_size,
                      bool for_writing = true, IoError* why = nullptr);

// Stores a new version: its 9 bytes (length byte and the 8 character bytes, the ones past the
// new length keeping what they held) are written at offset 0 of farlon.dat and flushed to disk;
// only then does `*header` carry it. Otherwise the step that failed. `console` is told when
// farlon.dat had other names and was written as a file of its own.
IoStatus RecordVersion(FileSystem& fs, ConfigHeader* header, std::string_view version,
                       Console& console);

}  // namespace upgrade
