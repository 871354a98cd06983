/*
 * Moves fixed-size records between files and a buffer of whole records. The reader refills when
 * less than one record is left and hands out pointers into its buffer; the writer collects copies
 * and drains them when the next one does not fit. Each keeps its first failure in a status that
 * ends later calls of Next or Put until the file is opened or created again. What Put took may
 * still sit in the buffer until the writer is finished.
 */
#include "support/record_stream.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "support/file_system.h"
#include "support/stop.h"

namespace upgrade {

// record_size must not be 0, since it divides. With 65536 buffer bytes and records of 1536, the
// buffer takes 42 records or 64512 bytes; a record larger than buffer_bytes still gets room for
// one.
RecordReader::RecordReader(FileSystem& fs, uint32_t record_size, size_t buffer_bytes)
    : record_size_(record_size),
      file_(fs),
      // The buffer holds whole records only, so a record never straddles two fills.
      buffer_(std::max<size_t>(buffer_bytes / record_size, 1) * record_size) {}

IoStatus RecordReader::Open(const std::string& path, uint8_t mode) {
  file_.Assign(path);
  pos_ = count_ = 0;
  at_end_ = false;
  records_ = trailing_ = 0;
  status_ = OpenRecords(file_, 1, mode);
  return status_;
}

bool RecordReader::Refill() {
  // Keep a partial record from the last fill at the start of the buffer.
  size_t keep = count_ - pos_;
  std::memmove(buffer_.data(), buffer_.data() + pos_, keep);
  pos_ = 0;
  count_ = keep;
  size_t got = 0;
  int err = file_.fs().Read(file_.fd(), buffer_.data() + keep, buffer_.size() - keep, &got);
  if (err != 0) {
    status_ = IoError{IoAction::kRead, err, file_.path()};
    return false;
  }
  count_ += got;
  // Next refills only with less than a whole record left, so the read asked for at least one byte
  // and a count of 0 is taken as the end.
  if (got == 0) at_end_ = true;
  return true;
}

const uint8_t* RecordReader::Next() {
  if (!status_.ok() || !file_.is_open()) return nullptr;
  if (StopRequested()) {
    // Stopped on request: ends the conversion through its ordinary failure path.
    status_ = IoError{IoAction::kRead, EINTR, file_.path()};
    return nullptr;
  }
  while (count_ - pos_ < record_size_) {
    if (at_end_ || !Refill()) {
      // Left alone after a failed read, when the end is not known. A file of 1000 bytes with
      // records of 300 gives three records and 100 trailing bytes.
      if (status_.ok()) trailing_ = count_ - pos_;
      return nullptr;
    }
  }
  const uint8_t* rec = buffer_.data() + pos_;
  pos_ += record_size_;
  ++records_;
  if (sink_ != nullptr) sink_->Take(rec, record_size_);
  return rec;
}

RecordWriter::RecordWriter(FileSystem& fs, uint32_t record_size, size_t buffer_bytes)
    : record_size_(record_size),
      file_(fs),
      buffer_(std::max<size_t>(buffer_bytes / record_size, 1) * record_size) {}

IoStatus RecordWriter::Create(const std::string& path, const FileOwner& owner) {
  file_.Assign(path);
  count_ = 0;
  records_ = 0;
  status_ = CreateRecords(file_, 1, owner);
  return status_;
}

bool RecordWriter::Fail(int error) {
  status_ = IoError{IoAction::kWrite, error, file_.path()};
  return false;
}

bool RecordWriter::Drain() {
  if (count_ == 0) return true;
  size_t put = 0;
  int err = file_.fs().Write(file_.fd(), buffer_.data(), count_, &put);
  if (err != 0 || put != count_) return Fail(err);
  count_ = 0;
  return true;
}

bool RecordWriter::Put(const uint8_t* record) {
  if (!status_.ok() || !file_.is_open()) return false;
  if (StopRequested()) return Fail(EINTR);
  // A drain empties the whole buffer, which has room for at least one record, so the copy below
  // fits.
  if (buffer_.size() - count_ < record_size_ && !Drain()) return false;
  std::memcpy(buffer_.data() + count_, record, record_size_);
  count_ += record_size_;
  ++records_;
  if (sink_ != nullptr) sink_->Take(record, record_size_);
  return true;
}

bool RecordWriter::Finish() {
  return Close(true);
}

bool RecordWriter::FinishUnflushed() {
  return Close(false);
}

// Drains, syncs if asked, then closes, in that order. The close runs even after a failure, but its
// own error is recorded only when nothing failed before. A file that is not open gives false, with
// EBADF if no earlier failure is kept.
bool RecordWriter::Close(bool flush) {
  if (!file_.is_open()) {
    if (status_.ok()) Fail(EBADF);
    return false;
  }
  bool ok = status_.ok() && Drain();
  if (ok && flush) {
    if (IoStatus synced = SyncRecords(file_); !synced.ok()) {
      Fail(synced.error().error);
      ok = false;
    }
  }
  if (IoStatus closed = CloseRecords(file_); !closed.ok() && ok) {
    Fail(closed.error().error);
    ok = false;
  }
  return ok;
}

// Records still in the buffer are dropped, not written.
void RecordWriter::Abandon() {
  ioClose(file_);
  if (!file_.path().empty()) file_.fs().Unlink(file_.path());
}

}  // namespace upgrade
