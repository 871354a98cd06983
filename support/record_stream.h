// Buffered, error-checked streams of fixed-size records, for conversions that read an old file
// from start to end and write a new one: a few large reads and writes instead of one system
// call per record, and every failure reported, never taken for the end of the file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/byte_sink.h"
#include "support/file_ops.h"

namespace upgrade {

constexpr size_t kStreamBufferBytes = 64 * 1024;

class RecordReader {
 public:
  RecordReader(FileSystem& fs, uint32_t record_size, size_t buffer_bytes = kStreamBufferBytes);

  // Opens an existing file (file mode 66, retry rule; a dry run, which must work where the user
  // may only read, passes kModeRead); missing() on the result tells a file that does not exist
  // from one that cannot be opened.
  IoStatus Open(const std::string& path, uint8_t mode = kShared);

  // The next whole record, or nullptr at the end of the file or on an error (error() tells). The
  // pointer stays valid until the next call. A trailing piece shorter than one record is not a
  // record; trailing_bytes() tells its size once the end is reached.
  const uint8_t* Next();
  // Every record Next returns from now on is also fed to `sink` (null: none), before it is
  // returned; the trailing piece is not.
  void Tap(ByteSink* sink) { sink_ = sink; }

  // The open or a read failed (or a stop was requested); status() tells what.
  bool failed() const { return !status_.ok(); }
  const IoStatus& status() const { return status_; }
  uint64_t records() const { return records_; }
  uint64_t trailing_bytes() const { return trailing_; }
  bool Close() { return ioClose(file_); }
  const std::string& path() const { return file_.path(); }

 private:
  bool Refill();

  uint32_t record_size_;
  RecordFile file_;
  std::vector<uint8_t> buffer_;
  size_t pos_ = 0;
  size_t count_ = 0;
  bool at_end_ = false;
  IoStatus status_;
  uint64_t records_ = 0;
  uint64_t trailing_ = 0;
  ByteSink* sink_ = nullptr;
};

class RecordWriter {
 public:
  RecordWriter(FileSystem& fs, uint32_t record_size, size_t buffer_bytes = kStreamBufferBytes);
  // An unfinished file is closed, not removed: the caller decides what becomes of it.
  ~RecordWriter() = default;

  // Creates the file anew with `owner` (CreateFresh: whatever held the name is removed first,
  // never written through).
  IoStatus Create(const std::string& path, const FileOwner& owner);
  // Appends one record; false once any write has failed.
  bool Put(const uint8_t* record);
  // Every record Put takes from now on is also fed to `sink` (null: none).
  void Tap(ByteSink* sink) { sink_ = sink; }
  // Writes what is buffered, flushes the file to disk and closes it. False on any failure of
  // this or an earlier write (reported as a write of the file); the file is then incomplete.
  bool Finish();
  // The same without the flush: for one of many files written in a row, flushed afterwards in
  // one pass over their file systems (FlushFileSystems) before anything relies on them.
  bool FinishUnflushed();
  // Closes and removes an incomplete file.
  void Abandon();

  bool failed() const { return !status_.ok(); }
  const IoStatus& status() const { return status_; }
  uint64_t records() const { return records_; }
  const std::string& path() const { return file_.path(); }

 private:
  bool Drain();
  bool Fail(int error);
  bool Close(bool flush);

  uint32_t record_size_;
  RecordFile file_;
  std::vector<uint8_t> buffer_;
  size_t count_ = 0;
  IoStatus status_;
  uint64_t records_ = 0;
  ByteSink* sink_ = nullptr;
};

}  // namespace upgrade
