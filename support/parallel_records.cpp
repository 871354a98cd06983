#include "support/parallel_records.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace upgrade {
namespace {

// Records handed to a worker at a time by the per-record transform. Small, so that the last
// batches of the file end close together on every worker; the hand-over is amortised by
// refilling the window in bulk.
constexpr size_t kRecordBatch = 2;
// Records in flight per worker: enough that a worker the machine slows down (holding the oldest
// batch, which the writer waits for) does not leave the others without work, and few enough
// that the window stays small however large the batches are; never fewer than 4 batches.
constexpr size_t kRecordsPerWorker = 32;
constexpr size_t kMinBatchesPerWorker = 4;

// The threads of a pool, the lock and the wake-ups they share, and whether they are to end.
struct Workers {
  std::vector<std::thread> threads;
  std::mutex mu;
  std::condition_variable work_cv;  // work came, or the end
  std::condition_variable done_cv;  // work was done
  bool stop = false;

  // Starts up to `count` threads that run `body`: fewer when the system gives no more, as the
  // work is the same on fewer.
  template <typename Body>
  void Start(unsigned count, const Body& body) {
    for (unsigned i = 0; i < count; ++i) {
      try {
        threads.emplace_back(body);
      } catch (const std::system_error&) {
        break;
      }
    }
  }

  // Ends the wait of every thread and joins them.
  void Stop() {
    {
      std::lock_guard lock(mu);
      stop = true;
    }
    work_cv.notify_all();
    for (std::thread& t : threads) t.join();
    threads.clear();
  }
};

struct Batch {
  std::vector<uint8_t> in;
  std::vector<uint8_t> out;
  uint64_t first = 0;
  size_t count = 0;
  int status = 0;
  bool done = false;
};

class Window {
 public:
  Window(uint32_t in_size, uint32_t out_size, const BatchTransform& transform, size_t batch_records,
         size_t slots)
      : out_size_(out_size), batch_records_(batch_records), transform_(transform), batches_(slots) {
    for (Batch& b : batches_) {
      b.in.resize(batch_records * in_size);
      b.out.resize(batch_records * out_size);
    }
  }
  ~Window() { Stop(); }
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  size_t slots() const { return batches_.size(); }
  size_t batch_records() const { return batch_records_; }
  Batch& at(uint64_t seq) { return batches_[seq % batches_.size()]; }

  void Process(Batch& b) const {
    std::memset(b.out.data(), 0, b.count * out_size_);
    b.status = transform_(b.first, b.in.data(), b.out.data(), b.count);
  }

  void Start(unsigned workers) {
    workers_.Start(workers, [this] { Work(); });
  }
  bool threaded() const { return !workers_.threads.empty(); }

  // Hands the batches of sequence numbers [from, to) to the workers with one wake-up.
  void Submit(uint64_t from, uint64_t to) {
    {
      std::lock_guard lock(workers_.mu);
      for (uint64_t seq = from; seq < to; ++seq) {
        Batch& b = at(seq);
        b.done = false;
        queue_.push_back(&b);
      }
    }
    if (to - from == 1) {
      workers_.work_cv.notify_one();
    } else {
      workers_.work_cv.notify_all();
    }
  }

  void WaitDone(Batch& b) {
    std::unique_lock lock(workers_.mu);
    waiting_for_ = &b;
    workers_.done_cv.wait(lock, [&] { return b.done; });
    waiting_for_ = nullptr;
  }

  void Stop() {
    {
      std::lock_guard lock(workers_.mu);
      queue_.clear();
    }
    workers_.Stop();
  }

 private:
  void Work() {
    for (;;) {
      Batch* b = nullptr;
      {
        std::unique_lock lock(workers_.mu);
        workers_.work_cv.wait(lock, [&] { return workers_.stop || !queue_.empty(); });
        if (workers_.stop) return;
        b = queue_.front();
        queue_.pop_front();
      }
      Process(*b);
      bool wake = false;
      {
        std::lock_guard lock(workers_.mu);
        b->done = true;
        // Only the batch the writer waits for is worth a wake-up.
        wake = waiting_for_ == b;
      }
      if (wake) workers_.done_cv.notify_one();
    }
  }

  uint32_t out_size_;
  size_t batch_records_;
  const BatchTransform& transform_;
  std::vector<Batch> batches_;
  Workers workers_;
  std::deque<Batch*> queue_;
  Batch* waiting_for_ = nullptr;
};

}  // namespace

TransformResult TransformBatches(RecordReader& in, uint32_t in_size, RecordWriter& out,
                                 uint32_t out_size, const BatchTransform& transform,
                                 size_t batch_records, unsigned threads) {
  const unsigned workers = threads < 2 ? 0 : threads;
  batch_records = std::max<size_t>(batch_records, 1);
  const size_t per_worker = std::max(kMinBatchesPerWorker, kRecordsPerWorker / batch_records);
  Window window(in_size, out_size, transform, batch_records,
                workers == 0 ? 1 : workers * per_worker);
  window.Start(workers);

  TransformResult result;
  uint64_t next_read = 0;   // sequence number of the next batch to fill
  uint64_t next_write = 0;  // sequence number of the oldest batch not yet written
  uint64_t records_read = 0;
  bool at_end = false;
  while (result.kind == TransformResult::Kind::kOk) {
    // Refill once half the window is free, all free slots at once.
    if (!at_end && next_read - next_write <= window.slots() / 2) {
      const uint64_t first = next_read;
      while (!at_end && next_read - next_write < window.slots()) {
        Batch& b = window.at(next_read);
        b.first = records_read;
        b.count = 0;
        while (b.count < window.batch_records()) {
          const uint8_t* rec = in.Next();
          if (rec == nullptr) {
            at_end = true;
            break;
          }
          std::memcpy(b.in.data() + b.count * in_size, rec, in_size);
          ++b.count;
        }
        if (b.count == 0) break;
        records_read += b.count;
        ++next_read;
        if (!window.threaded()) {
          window.Process(b);
          b.done = true;
        }
      }
      if (window.threaded() && next_read > first) window.Submit(first, next_read);
      if (at_end && in.failed()) {
        result = {TransformResult::Kind::kRead, 0};
        break;
      }
    }
    if (next_write == next_read) break;

    Batch& b = window.at(next_write);
    if (window.threaded()) window.WaitDone(b);
    if (b.status != 0) {
      result = {TransformResult::Kind::kTransform, b.status};
      break;
    }
    for (size_t i = 0; i < b.count; ++i) {
      if (!out.Put(b.out.data() + i * out_size)) {
        result = {TransformResult::Kind::kWrite, 0};
        break;
      }
    }
    ++next_write;
  }
  window.Stop();
  return result;
}

TransformResult TransformRecords(RecordReader& in, uint32_t in_size, RecordWriter& out,
                                 uint32_t out_size, const RecordTransform& transform,
                                 unsigned threads) {
  const BatchTransform each = [&](uint64_t, const uint8_t* from, uint8_t* to, size_t count) {
    for (size_t i = 0; i < count; ++i) {
      if (const int status = transform(from + i * in_size, to + i * out_size)) return status;
    }
    return 0;
  };
  return TransformBatches(in, in_size, out, out_size, each, kRecordBatch, threads);
}

unsigned FileThreads(const FileSystem& fs) {
  // Beyond a few threads the disk, not the cores, is what work on files waits for; the cap keeps
  // the buffers of the files in flight within a bound whatever the machine.
  constexpr unsigned kMaxFileThreads = 16;
  return fs.ConcurrentCalls() ? std::min(AllCores(), kMaxFileThreads) : 1;
}

namespace {

// Items in flight per thread: enough that a thread the machine slows down, holding the oldest
// item, does not leave the others without work.
constexpr size_t kItemsPerThread = 2;

// The workers of RunInOrder and the state of each slot.
class OrderedPool {
 public:
  OrderedPool(const OrderedWork& w, size_t slots) : w_(w), done_(slots, true) {}
  ~OrderedPool() { Stop(); }
  OrderedPool(const OrderedPool&) = delete;
  OrderedPool& operator=(const OrderedPool&) = delete;

  void Start(unsigned workers) {
    workers_.Start(workers, [this] { Work(); });
  }
  bool threaded() const { return !workers_.threads.empty(); }

  void Submit(size_t slot) {
    {
      std::lock_guard lock(workers_.mu);
      done_[slot] = false;
      queue_.push_back(slot);
    }
    workers_.work_cv.notify_one();
  }

  void WaitDone(size_t slot) {
    std::unique_lock lock(workers_.mu);
    workers_.done_cv.wait(lock, [&] { return static_cast<bool>(done_[slot]); });
  }

  // Drops the items not yet started: their slots are done without their work.
  void Cancel() {
    std::lock_guard lock(workers_.mu);
    for (size_t slot : queue_) done_[slot] = true;
    queue_.clear();
  }

  void Stop() {
    Cancel();
    workers_.Stop();
  }

 private:
  void Work() {
    for (;;) {
      size_t slot = 0;
      {
        std::unique_lock lock(workers_.mu);
        workers_.work_cv.wait(lock, [&] { return workers_.stop || !queue_.empty(); });
        if (workers_.stop) return;
        slot = queue_.front();
        queue_.pop_front();
      }
      w_.work(slot);
      {
        std::lock_guard lock(workers_.mu);
        done_[slot] = true;
      }
      workers_.done_cv.notify_all();
    }
  }

  const OrderedWork& w_;
  std::vector<char> done_;
  Workers workers_;
  std::deque<size_t> queue_;
};

bool RunOnThisThread(const OrderedWork& w) {
  const std::function<bool()> drain = [] { return true; };
  for (;;) {
    const OrderedWork::Made made = w.make(0, drain);
    if (made == OrderedWork::Made::kNone) return true;
    w.work(0);
    if (!w.finish(0)) return false;
    if (made == OrderedWork::Made::kLast) return true;
  }
}

}  // namespace

size_t OrderedSlots(unsigned threads) {
  return threads < 2 ? 1 : threads * kItemsPerThread;
}

bool RunInOrder(const OrderedWork& w, unsigned threads) {
  if (threads < 2) return RunOnThisThread(w);
  const size_t slots = OrderedSlots(threads);
  OrderedPool pool(w, slots);
  pool.Start(threads);
  // Without a thread of its own the slots beyond the first stay unused.
  if (!pool.threaded()) return RunOnThisThread(w);

  uint64_t made = 0;      // items made so far; the next one goes to slot made % slots
  uint64_t finished = 0;  // items finished or discarded
  bool stopped = false;
  const auto finish_next = [&] {
    const size_t slot = finished % slots;
    pool.WaitDone(slot);
    ++finished;
    if (!w.finish(slot)) stopped = true;
    return !stopped;
  };
  const std::function<bool()> drain = [&] {
    while (!stopped && finished < made) finish_next();
    return !stopped;
  };
  bool more = true;
  while (!stopped) {
    while (more && made - finished < slots) {
      const size_t slot = made % slots;
      const OrderedWork::Made item = w.make(slot, drain);
      if (stopped || item == OrderedWork::Made::kNone) {
        more = false;
        break;
      }
      ++made;
      pool.Submit(slot);
      if (item == OrderedWork::Made::kLast) more = false;
    }
    if (finished == made) break;
    finish_next();
  }
  if (stopped) {
    pool.Cancel();
    for (; finished < made; ++finished) {
      const size_t slot = finished % slots;
      pool.WaitDone(slot);
      w.discard(slot);
    }
  }
  pool.Stop();
  return !stopped;
}

}  // namespace upgrade
