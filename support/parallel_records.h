// Streams a record file through a per-record or per-batch transform on several threads and writes
// the results in file order. Only a window of records is in flight at a time, so memory stays flat
// however large the file is; the output does not depend on the number of threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "support/file_system.h"
#include "support/platform/process.h"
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

// The threads that work on files through `fs` at once: one per core that the process may use
// (AllCores of support/platform/process.h), at most 16, where its calls may come from several
// threads (ConcurrentCalls), else 1.
unsigned FileThreads(const FileSystem& fs);

// Items of work that are made, done and finished in order, such as the bases of a conversion:
// each is made and finished on the calling thread, done on any thread, several at once. Every
// item lives in a slot of the caller's (0 to OrderedSlots(threads) - 1) from its making until it
// is finished or discarded, so that memory is bounded by the slots, however many items come.
struct OrderedWork {
  enum class Made {
    kNone,  // no item is left; the slot is not used
    kItem,  // the slot holds the next item
    kLast,  // the slot holds the next item, and it is the last one
  };
  // Makes the next item in `slot`. `drain` finishes every item made before it (waiting for
  // its work) and returns false when one of them stopped the run; `make` then returns kNone.
  std::function<Made(size_t slot, const std::function<bool()>& drain)> make;
  // Does the work of the item in `slot`. Called from several threads at once, each on its own slot.
  std::function<void(size_t slot)> work;
  // Finishes the item in `slot` once its work is done, in the order the items were made. False
  // stops the run: nothing more is made, and the items made after it are discarded.
  std::function<bool(size_t slot)> finish;
  // Undoes what was done for an item made after the one that stopped the run, in order; its work
  // has either run to its end or not started.
  std::function<void(size_t slot)> discard;
};

// The slots that RunInOrder uses on `threads` threads: 1 below 2 threads, a few per thread above.
size_t OrderedSlots(unsigned threads);

// Runs `w` on `threads` threads; below 2 each item is made, done and finished in turn on the
// calling thread. False when a finish stopped the run.
bool RunInOrder(const OrderedWork& w, unsigned threads);

}  // namespace upgrade
