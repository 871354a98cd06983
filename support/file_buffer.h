// A record stream over one file through a memory buffer of the creator's size: records are read
// out of the buffer and the buffer is refilled only when a request runs past the bytes it holds;
// written records collect in the buffer, which goes to the file when it is full and when the
// stream is closed. A file of many small records thus costs a few large file accesses.
//
// Offsets and sizes are 32-bit signed numbers: a stream covers files of up to 2147483647 bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "support/file_ops.h"

namespace upgrade {

class TFileBuffer {
 public:
  // Open modes of OpenStream.
  enum : uint8_t {
    kOpenExisting = 1,  // fail when the file cannot be opened
    kOpenOrCreate = 2,  // create the file when it cannot be opened and does not exist
    kAppend = 3,        // as kOpenOrCreate, then position at the end of the file
    kCreate = 4,        // create the file, emptying an existing one
  };

  // The stream is created closed, with no buffer.
  TFileBuffer(FileSystem& fs, int32_t buffer_size);
  // Closes the stream first: written data reaches the file at the latest here.
  virtual ~TFileBuffer();
  TFileBuffer(const TFileBuffer&) = delete;
  TFileBuffer& operator=(const TFileBuffer&) = delete;

  // Opens `name` by `open_mode` (1 to 4; any other mode is refused and opens no file), with
  // `file_mode` passed to the opens, and positions at byte `start` when it is not 0. A file the
  // stream creates is created anew with `owner`. An open stream is closed first.
  bool OpenStream(const std::string& name, int32_t record_size, uint8_t open_mode,
                  uint8_t file_mode, int64_t start, const FileOwner& owner = FileOwner());
  // True when a whole record was read. At the end of the file a partial record is copied to the
  // start of `record` and the result is false.
  bool ReadRecord(void* record);
  void ReadBlock(void* dest, int32_t size, int32_t& count);
  void WriteRecord(const void* record);
  // `size` is at most the buffer size.
  void WriteBlock(const void* source, int32_t size);
  void FillBuffer();
  void FlushBuffer();
  bool Eof() const;
  void CloseStream();

  // Flushes what is buffered and the file's data to disk; false when that or any earlier
  // write-out failed.
  bool SyncStream();
  // Writes out what is buffered, leaving the flush to disk to a later pass over the whole file
  // system; false when that or any earlier write-out failed.
  bool WriteOutStream();
  // True once a refill or a write-out met an error or fell short. The reads and writes report
  // nothing themselves; a caller that must not keep an incomplete file asks here.
  bool Failed() const { return failed_; }
  // The open that failed, or the first refill or write-out that did; ok() while neither happened.
  const IoStatus& status() const { return status_; }

  int32_t RecordSize() const { return record_size_; }
  int32_t BufferSize() const { return buffer_size_; }
  int32_t BufferCount() const { return buffer_count_; }
  int32_t BufferStart() const { return buffer_start_; }
  int32_t BufferEnd() const { return buffer_end_; }
  int32_t BufferPos() const { return buffer_pos_; }
  bool FileAtEnd() const { return file_at_end_; }
  bool Dirty() const { return dirty_; }
  bool Opened() const { return opened_; }

 private:
  bool OpenFile(const std::string& name, uint8_t open_mode, uint8_t file_mode,
                const FileOwner& owner);
  // The file's current position and whether it is at or past the file's size, as the stream's own
  // reads, writes and seeks left them: the system is asked only where a failed call left the
  // position unknown.
  int32_t FilePosition();
  bool PositionAtOrPastEnd();
  // Follows the position over a read or write of `bytes` that returned `err`.
  void Moved(int err, size_t bytes);
  // 0, or the errno value of a seek that failed.
  int SeekFile(int64_t offset);
  // Marks the stream failed, keeping the first error.
  void Fail(IoAction what, int error);

  int32_t record_size_ = 1;
  int32_t buffer_size_;
  std::unique_ptr<uint8_t[]> buffer_;
  int32_t buffer_count_ = 0;
  int32_t buffer_start_ = 0;
  int32_t buffer_end_ = 0;
  int32_t buffer_pos_ = 0;
  RecordFile file_;
  static constexpr int64_t kUnknown = -1;
  // The descriptor's offset and the file's size: the size it had when opened, moved on by the
  // stream's writes and by a read that met the end.
  int64_t position_ = kUnknown;
  int64_t size_ = 0;
  bool file_at_end_ = false;
  bool dirty_ = false;
  bool opened_ = false;
  bool failed_ = false;
  IoStatus status_;
};

}  // namespace upgrade
