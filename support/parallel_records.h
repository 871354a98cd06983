// Streams a record file through a per-record or per-batch transform on several threads and writes
// the results in file order. Only a window of records is in flight at a time, so memory stays flat
// however large the file is; the output does not depend on the number of threads.
#pragma once

#include <cstdint>
#include <functional>

#include "support/record_stream.h"

namespace upgrade {

// Builds the output record (`out_size` bytes, cleared to zero beforehand) from the input record.
// Returns 0, or a nonzero code that ends the run. Called from several threads at once.
using RecordTransform = std::function<int(const uint8_t* in, uint8_t* out)>;

// Builds `count` consecutive output records from as many input records, both packed; `first` is
// the number (from 0) of the first of them in the file. Batches hold `batch_records` records but
// the last one of the file, which may hold fewer. Returns 0, or a nonzero code that ends the run.
// Called from several threads at once, each on its own batch.
using BatchTransform =
    std::function<int(uint64_t first, const uint8_t* in, uint8_t* out, size_t count)>;

struct TransformResult {
  enum class Kind {
    kOk,
    kRead,       // the reader failed; its status() tells why
    kWrite,      // the writer failed; its status() tells why
    kTransform,  // a transform failed; `code` is its result
  };
  Kind kind = Kind::kOk;
  int32_t code = 0;
};

// Reads every whole record of `in`, transforms it, and puts the result to `out`, stopping at the
// first failure. `threads` below 2 runs everything on the calling thread. Neither stream is
// finished or closed here.
TransformResult TransformRecords(RecordReader& in, uint32_t in_size, RecordWriter& out,
                                 uint32_t out_size, const RecordTransform& transform,
                                 unsigned threads);

// The same with a transform of whole batches of `batch_records` records (1 or more), for work
// that goes faster several records at once.
TransformResult TransformBatches(RecordReader& in, uint32_t in_size, RecordWriter& out,
                                 uint32_t out_size, const BatchTransform& transform,
                                 size_t batch_records, unsigned threads);

}  // namespace upgrade
