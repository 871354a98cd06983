#include "support/parallel_records.h"

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace upgrade {
namespace {

// Records handed to a worker at a time: enough to make the hand-over cheap next to the work,
// few enough that every worker gets some of a small file.
constexpr size_t kBatchRecords = 8;
// Batches in flight per worker: keeps every worker busy while the oldest batch is written.
constexpr size_t kBatchesPerWorker = 4;

struct Batch {
  std::vector<uint8_t> in;
  std::vector<uint8_t> out;
  size_t count = 0;
  int status = 0;
  bool done = false;
};

class Window {
 public:
  Window(uint32_t in_size, uint32_t out_size, const RecordTransform& transform, size_t slots)
      : in_size_(in_size), out_size_(out_size), transform_(transform), batches_(slots) {
    for (Batch& b : batches_) {
      b.in.resize(kBatchRecords * in_size);
      b.out.resize(kBatchRecords * out_size);
    }
  }

  ~Window() { Stop(); }
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  size_t slots() const { return batches_.size(); }
  Batch& at(uint64_t seq) { return batches_[seq % batches_.size()]; }

  void Process(Batch& b) const {
    std::memset(b.out.data(), 0, b.count * out_size_);
    for (size_t i = 0; i < b.count; ++i) {
      b.status = transform_(b.in.data() + i * in_size_, b.out.data() + i * out_size_);
      if (b.status != 0) break;
    }
  }

  // Workers.
  void Start(unsigned workers) {
    for (unsigned i = 0; i < workers; ++i) {
      try {
        threads_.emplace_back([this] { Work(); });
      } catch (const std::system_error&) {
        break;  // fewer threads than asked; the work is the same
      }
    }
  }
  bool threaded() const { return !threads_.empty(); }

  void Submit(Batch& b) {
    b.done = false;
    b.status = 0;
    {
      std::lock_guard lock(mu_);
      queue_.push_back(&b);
    }
    work_cv_.notify_one();
  }

  void WaitDone(Batch& b) {
    std::unique_lock lock(mu_);
    done_cv_.wait(lock, [&] { return b.done; });
  }

  void Stop() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
      queue_.clear();
    }
    work_cv_.notify_all();
    for (std::thread& t : threads_) t.join();
    threads_.clear();
  }

 private:
  void Work() {
    for (;;) {
      Batch* b = nullptr;
      {
        std::unique_lock lock(mu_);
        work_cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
        if (stop_) return;
        b = queue_.front();
        queue_.pop_front();
      }
      Process(*b);
      {
        std::lock_guard lock(mu_);
        b->done = true;
      }
      done_cv_.notify_all();
    }
  }

  uint32_t in_size_;
  uint32_t out_size_;
  const RecordTransform& transform_;
  std::vector<Batch> batches_;
  std::vector<std::thread> threads_;
  std::mutex mu_;
  std::condition_variable work_cv_;
  std::condition_variable done_cv_;
  std::deque<Batch*> queue_;
  bool stop_ = false;
};

}  // namespace

TransformResult TransformRecords(RecordReader& in, uint32_t in_size, RecordWriter& out,
                                 uint32_t out_size, const RecordTransform& transform,
                                 unsigned threads) {
  const unsigned workers = threads < 2 ? 0 : threads;
  Window window(in_size, out_size, transform, workers == 0 ? 1 : workers * kBatchesPerWorker);
  window.Start(workers);

  TransformResult result;
  uint64_t next_read = 0;   // sequence number of the next batch to fill
  uint64_t next_write = 0;  // sequence number of the oldest batch not yet written
  bool at_end = false;
  while (result.kind == TransformResult::Kind::kOk) {
    // Fill every free slot of the window.
    while (!at_end && next_read - next_write < window.slots()) {
      Batch& b = window.at(next_read);
      b.count = 0;
      while (b.count < kBatchRecords) {
        const uint8_t* rec = in.Next();
        if (rec == nullptr) {
          at_end = true;
          break;
        }
        std::memcpy(b.in.data() + b.count * in_size, rec, in_size);
        ++b.count;
      }
      if (at_end && in.error() != kIoOk) {
        result = {TransformResult::Kind::kRead, in.error()};
        break;
      }
      if (b.count == 0) break;
      ++next_read;
      if (window.threaded()) {
        window.Submit(b);
      } else {
        window.Process(b);
        b.done = true;
      }
    }
    if (result.kind != TransformResult::Kind::kOk || next_write == next_read) break;

    Batch& b = window.at(next_write);
    if (window.threaded()) window.WaitDone(b);
    if (b.status != 0) {
      result = {TransformResult::Kind::kTransform, b.status};
      break;
    }
    for (size_t i = 0; i < b.count; ++i) {
      if (!out.Put(b.out.data() + i * out_size)) {
        result = {TransformResult::Kind::kWrite, out.error()};
        break;
      }
    }
    ++next_write;
  }
  window.Stop();
  return result;
}

}  // namespace upgrade
