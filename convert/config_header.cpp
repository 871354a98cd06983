#include "convert/config_header.h"

#include <algorithm>

#include "support/durable.h"
#include "support/file_system.h"

namespace upgrade {

LoadResult LoadHeader(FileSystem& fs, ConfigHeader* header, int64_t* file_size, bool for_writing,
                      IoError* why) {
  IoError ignored;
  if (why == nullptr) why = &ignored;
  int fd = -1;
  // A plain open: the sysop must be told at once when the file is missing or not writable.
  if (const int e = fs.Open(kConfigFile, for_writing ? Intent::kReadWrite : Intent::kRead, &fd);
      e != 0) {
    *why = IoError{IoAction::kOpen, e, kConfigFile};
    return LoadResult::kCannotOpen;
  }
  header->bytes.fill(0);
  size_t got = 0;
  int64_t size = 0;
  int read_err = fs.Read(fd, header->bytes.data(), header->bytes.size(), &got);
  int size_err = fs.Size(fd, &size);
  fs.Close(fd);
  if (read_err != 0 || size_err != 0) {
    *why = IoError{IoAction::kRead, read_err != 0 ? read_err : size_err, kConfigFile};
    return LoadResult::kCannotOpen;
  }
  *file_size = size;
  // Half a header would send every conversion to a wrong data path.
  if (size < kConfigRecordSize) return LoadResult::kTooShort;
  return LoadResult::kOk;
}

IoStatus RecordVersion(FileSystem& fs, ConfigHeader* header, std::string_view version,
                       Console& console) {
  std::array<uint8_t, kVersionField.size()> field{};
  std::copy_n(header->bytes.begin(), field.size(), field.begin());
  PutStr(field, StrField{0, kVersionField.cap}, version);

  int fd = -1;
  if (int err = fs.Open(kConfigFile, Intent::kReadWrite, &fd))
    return IoError{IoAction::kOpen, err, kConfigFile};
  if (IoStatus own = WriteUnderThisNameOnly(fs, kConfigFile, kConfigTempFile, &fd, console);
      !own.ok()) {
    fs.Close(fd);
    return own;
  }
  size_t put = 0;
  IoStatus status;
  if (int err = fs.WriteAt(fd, 0, field.data(), field.size(), &put);
      err != 0 || put != field.size()) {
    status = IoError{IoAction::kWrite, err, kConfigFile};
  } else if (int sync_err = fs.Sync(fd)) {
    // The version is the record of which stages have run: it has to survive a power cut.
    status = IoError{IoAction::kFlush, sync_err, kConfigFile};
  }
  if (int close_err = fs.Close(fd); close_err != 0 && status.ok()) {
    status = IoError{IoAction::kWrite, close_err, kConfigFile};
  }
  if (status.ok()) std::copy(field.begin(), field.end(), header->bytes.begin());
  return status;
}

}  // namespace upgrade
