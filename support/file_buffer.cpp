/*
 * Keeps one window of the file in memory: buffer_start_ is the file offset of its first byte,
 * buffer_count_ the number of bytes it holds and buffer_pos_ the next byte to read or write.
 * OpenStream opens the file and fills the first window; ReadBlock and WriteBlock then move through
 * it and turn to the file only when a request crosses its edge, writing a changed window out
 * before replacing it. Errors collect in failed_ and status_, which outlive CloseStream and are
 * reset by the next OpenStream.
 */
#include "support/file_buffer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "support/file_system.h"
#include "support/stop.h"

namespace upgrade {

TFileBuffer::TFileBuffer(FileSystem& fs, int32_t buffer_size)
    : buffer_size_(buffer_size), file_(fs) {}

TFileBuffer::~TFileBuffer() {
  CloseStream();
}

// The opens are ioReset and ioRewrite, with their error kept in the stream.
bool TFileBuffer::OpenFile(const std::string& name, uint8_t open_mode, uint8_t file_mode,
                           const FileOwner& owner) {
  file_.Assign(name);
  switch (open_mode) {
    case kOpenExisting:
      status_ = OpenRecords(file_, 1, file_mode);
      break;
    case kOpenOrCreate:
    case kAppend:
      status_ = OpenRecords(file_, 1, file_mode);
      // A file that exists but cannot be opened is never emptied.
      if (!status_.ok() && !FileExist(file_.fs(), name)) status_ = CreateRecords(file_, 1, owner);
      break;
    case kCreate:
      status_ = CreateRecords(file_, 1, owner);
      break;
    default:
      return false;
  }
  position_ = 0;
  size_ = file_.size_at_open();
  return status_.ok();
}

void TFileBuffer::Fail(IoAction what, int error) {
  // failed_ is kept apart from status_ because a short write carries error 0; ErrorCode turns that
  // into kIoWriteError.
  if (!failed_ && status_.ok()) status_ = IoError{what, error, file_.path()};
  failed_ = true;
}

bool TFileBuffer::OpenStream(const std::string& name, int32_t record_size, uint8_t open_mode,
                             uint8_t file_mode, int64_t start, const FileOwner& owner) {
  record_size_ = record_size;
  if (opened_) CloseStream();
  failed_ = false;
  status_ = {};
  if (open_mode < kOpenExisting || open_mode > kCreate) return false;
  if (!OpenFile(name, open_mode, file_mode, owner)) return false;
  if (open_mode == kAppend) SeekFile(size_);
  // `start` counts from the beginning of the file, so after kAppend a nonzero value replaces the
  // end position.
  if (start != 0) {
    if (int err = SeekFile(start)) {
      Fail(IoAction::kOpen, err);
      ioClose(file_);
      return false;
    }
  }
  buffer_ = std::make_unique<uint8_t[]>(static_cast<size_t>(std::max(buffer_size_, 1)));
  opened_ = true;
  // opened_ has to be set before this call, since FillBuffer returns at once on a closed stream.
  FillBuffer();
  dirty_ = false;
  return true;
}

int TFileBuffer::SeekFile(int64_t offset) {
  if (offset < 0) return EINVAL;
  if (offset > INT32_MAX) return kTooLargeFile;
  // The stream is the file's one reader and writer: where it stands already is no seek.
  if (offset == position_) return 0;
  const int err = file_.fs().Seek(file_.fd(), offset);
  // After a failed seek the offset is unknown, so the shortcut above cannot match and FilePosition
  // asks the system.
  position_ = err == 0 ? offset : kUnknown;
  return err;
}

int32_t TFileBuffer::FilePosition() {
  if (position_ == kUnknown) {
    int64_t pos = 0;
    if (int err = file_.fs().Tell(file_.fd(), &pos)) {
      Fail(IoAction::kRead, err);
      return buffer_start_ + buffer_count_;
    }
    position_ = pos;
  }
  return static_cast<int32_t>(std::min<int64_t>(position_, INT32_MAX));
}

bool TFileBuffer::PositionAtOrPastEnd() {
  if (position_ == kUnknown) FilePosition();
  // A position that stays unknown counts as the end, so that reading loops stop.
  if (position_ == kUnknown) return true;
  return position_ >= size_;
}

void TFileBuffer::Moved(int err, size_t bytes) {
  if (err != 0 || position_ == kUnknown) {
    position_ = kUnknown;
    return;
  }
  position_ += static_cast<int64_t>(bytes);
  size_ = std::max(size_, position_);
}

void TFileBuffer::FillBuffer() {
  if (!opened_) return;
  buffer_start_ = FilePosition();
  size_t got = 0;
  const size_t want = static_cast<size_t>(buffer_size_);
  const int read_err = file_.fs().Read(file_.fd(), buffer_.get(), want, &got);
  Moved(read_err, got);
  // A read that stops short of what it asked for met the end of the file, whatever its size was
  // when the stream opened it.
  if (read_err == 0 && got < want) size_ = position_;
  if (int err = read_err) {
    // A refill that fails yields no bytes, as at the end of the file, so reading loops end.
    Fail(IoAction::kRead, err);
    got = 0;
    buffer_count_ = 0;
    buffer_end_ = buffer_start_;
    buffer_pos_ = 0;
    file_at_end_ = true;
    return;
  }
  buffer_count_ = static_cast<int32_t>(got);
  buffer_end_ = buffer_start_ + buffer_count_;
  buffer_pos_ = 0;
  // A full read that stops exactly at size_ counts too: with a 512-byte buffer, a 1024-byte file
  // is at its end after the second fill, without a third read.
  file_at_end_ = PositionAtOrPastEnd();
}

void TFileBuffer::FlushBuffer() {
  if (!opened_) return;
  size_t put = 0;
  const size_t n = static_cast<size_t>(buffer_count_);
  // Filling the window left the descriptor behind it, so the write must first go back to the
  // window's start. All buffer_count_ bytes are written, including those that were only read.
  int err = SeekFile(buffer_start_);
  if (err == 0) {
    err = file_.fs().Write(file_.fd(), buffer_.get(), n, &put);
    Moved(err, put);
  }
  if (err != 0 || put != n) Fail(IoAction::kWrite, err);
  dirty_ = false;
}

void TFileBuffer::ReadBlock(void* dest, int32_t size, int32_t& count) {
  count = 0;
  if (!opened_ || size <= 0) return;
  if (buffer_pos_ + size > buffer_count_) {
    if (dirty_) FlushBuffer();
    if (file_at_end_) {
      size = std::max(buffer_count_ - buffer_pos_, 0);
    } else {
      size = std::min(size, buffer_size_);
      // The unread tail is read again rather than moved: with a 512-byte buffer and 100-byte
      // records, the sixth read finds buffer_pos_ at 500 and the new window starts 500 bytes after
      // the old one.
      if (int err = SeekFile(buffer_start_ + buffer_pos_)) {
        Fail(IoAction::kRead, err);
        file_at_end_ = true;
        return;
      }
      FillBuffer();
      size = std::min(size, buffer_count_);
    }
  }
  std::memcpy(dest, buffer_.get() + buffer_pos_, static_cast<size_t>(size));
  buffer_pos_ += size;
  count = size;
}

bool TFileBuffer::ReadRecord(void* record) {
  if (StopRequested()) {
    // The recorded error lets a caller tell a requested stop from the end of the file, as both
    // return false.
    Fail(IoAction::kRead, EINTR);
    return false;
  }
  int32_t count = 0;
  ReadBlock(record, record_size_, count);
  return count == record_size_;
}

void TFileBuffer::WriteBlock(const void* source, int32_t size) {
  if (!opened_ || size <= 0) return;
  const auto* src = static_cast<const uint8_t*>(source);
  if (buffer_pos_ + size > buffer_size_) {
    // The block is split at the buffer's edge: with a 512-byte buffer, 20 bytes at position 500
    // put 12 in this window, which is flushed, and 8 at the start of the next.
    const int32_t room = buffer_size_ - buffer_pos_;
    if (room > 0) std::memcpy(buffer_.get() + buffer_pos_, src, static_cast<size_t>(room));
    buffer_count_ = buffer_size_;
    FlushBuffer();
    std::memcpy(buffer_.get(), src + room, static_cast<size_t>(size - room));
    buffer_start_ = FilePosition();
    buffer_pos_ = size - room;
    buffer_end_ = buffer_start_ + buffer_pos_;
    file_at_end_ = PositionAtOrPastEnd();
    buffer_count_ = buffer_pos_;
  } else {
    std::memcpy(buffer_.get() + buffer_pos_, src, static_cast<size_t>(size));
    buffer_pos_ += size;
  }
  buffer_end_ = std::max(buffer_end_, buffer_start_ + buffer_pos_);
  // Overwriting bytes inside a filled window must not shrink it: 50 bytes written at position 100
  // of 512 held leave the count at 512.
  buffer_count_ = std::max(buffer_count_, buffer_pos_);
  dirty_ = true;
}

void TFileBuffer::WriteRecord(const void* record) {
  WriteBlock(record, record_size_);
}

bool TFileBuffer::Eof() const {
  // file_at_end_ turns true as soon as the last bytes are loaded, so the window must also be used
  // up before reading is over.
  return buffer_start_ + buffer_pos_ >= buffer_end_ && file_at_end_;
}

bool TFileBuffer::SyncStream() {
  if (!opened_) return false;
  if (dirty_) FlushBuffer();
  if (IoStatus synced = SyncRecords(file_); !synced.ok()) {
    Fail(IoAction::kFlush, synced.error().error);
  }
  return !failed_;
}

bool TFileBuffer::WriteOutStream() {
  if (!opened_) return false;
  if (dirty_) FlushBuffer();
  return !failed_;
}

void TFileBuffer::CloseStream() {
  if (opened_) {
    // The flush needs the descriptor and the buffer, so it comes before both are released.
    if (dirty_) FlushBuffer();
    ioClose(file_);
  }
  buffer_.reset();
  opened_ = false;
}

}  // namespace upgrade
