// The frame shared by the record-by-record conversions: read every whole record of an old file,
// build each new record in a cleared buffer, write it to a new file that is flushed to disk before
// it counts as complete.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/file_system.h"
#include "support/fresh_file.h"
#include "support/record_stream.h"

namespace upgrade {

enum class CopyResult {
  kDone,
  kMissing,       // the old file does not exist
  kCannotOpen,    // the old file exists but cannot be opened
  kCannotCreate,  // the new file cannot be created
  kReadError,     // a read of the old file failed part way
  kWriteError,    // a write or the final flush of the new file failed
};

struct CopyOutcome {
  CopyResult result = CopyResult::kDone;
  IoError error;         // what failed, for every result but kDone and kMissing
  uint64_t records = 0;  // written, with kDone
};

// Calls `convert(old_record, new_record, record_number)` for every whole record of `old_path`,
// numbering them from 1, and writes the new records to `new_path`, which takes the owner, group
// and mode of `old_path` (the file it is to replace). On any failure after the new
// file was created it is removed, so that no incomplete file is left to be put in place. A
// trailing piece shorter than one record is not a record.
template <typename Convert>
CopyOutcome CopyRecords(FileSystem& fs, const std::string& old_path, uint32_t old_size,
                        const std::string& new_path, uint32_t new_size, Convert&& convert) {
  RecordReader in(fs, old_size);
  if (IoStatus open = in.Open(old_path); !open.ok()) {
    return {open.missing() ? CopyResult::kMissing : CopyResult::kCannotOpen, open.error()};
  }
  RecordWriter out(fs, new_size);
  if (IoStatus created = out.Create(new_path, OwnerFor(fs, {old_path}, DirectoryOf(new_path)));
      !created.ok()) {
    return {CopyResult::kCannotCreate, created.error()};
  }
  std::vector<uint8_t> rec(new_size);
  uint64_t number = 0;
  while (const uint8_t* old_rec = in.Next()) {
    std::fill(rec.begin(), rec.end(), uint8_t{0});
    convert(old_rec, rec.data(), ++number);
    if (!out.Put(rec.data())) {
      out.Abandon();
      return {CopyResult::kWriteError, out.status().error()};
    }
  }
  if (in.failed()) {
    out.Abandon();
    return {CopyResult::kReadError, in.status().error()};
  }
  in.Close();
  if (!out.Finish()) {
    out.Abandon();
    return {CopyResult::kWriteError, out.status().error()};
  }
  CopyOutcome done;
  done.records = number;
  return done;
}

}  // namespace upgrade
