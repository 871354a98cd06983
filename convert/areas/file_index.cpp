#include "convert/areas/file_index.h"

#include <algorithm>
#include <array>
#include <string>

#include "convert/areas/file_base.h"
#include "driver/config_header.h"
#include "support/console.h"
#include "support/crc64.h"
#include "support/file_buffer.h"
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
// not be read to its end, is removed rather than left shorter than its list.
void BuildIndex(const std::string& file_name) {
  TFileBuffer list(kListBufferBytes);
  TFileBuffer index(kIndexBufferBytes);
  if (!list.OpenStream(DataFile(file_name + ".dir"), kFileListRecordSize,
                       TFileBuffer::kOpenExisting, kShared, 0)) {
    return;
  }
  const std::string index_path = DataFile(file_name + ".dfx");
  if (!index.OpenStream(index_path, kKeySize, TFileBuffer::kCreate, kShared, 0)) return;
  std::array<uint8_t, kFileListRecordSize> rec;
  uint8_t key[kKeySize];
  // A trailing piece shorter than one record is not a record and gets no key.
  while (!list.Eof() && list.ReadRecord(rec.data())) {
    const size_t len = std::min<size_t>(rec[0], kFileListNameCap);
    PutLEI64(key,
             FileNameKey(std::string_view(reinterpret_cast<const char*>(rec.data() + 1), len)));
    index.WriteRecord(key);
  }
  const bool complete = !list.Failed() && index.SyncStream();
  index.CloseStream();
  list.CloseStream();
  if (!complete) FileErase(index_path);
}

}  // namespace

int64_t FileNameKey(std::string_view name) {
  return StringCRC64(StrUpper(name));
}

void UpdateFileIndex110() {
  Say(kTitle);
  TFileBuffer bases(kBaseBufferBytes);
  if (bases.OpenStream(DataFile("fbases.dat"), RecFileBase112::kSize, TFileBuffer::kOpenExisting,
                       kShared, 0)) {
    std::array<uint8_t, RecFileBase112::kSize> rec;
    while (!bases.Eof() && bases.ReadRecord(rec.data())) {
      BuildIndex(GetStr(rec, RecFileBase112::kFileName));
    }
    bases.CloseStream();
  }
  SayLine("DONE");
}

}  // namespace upgrade
