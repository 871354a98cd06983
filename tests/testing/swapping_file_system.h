// A file system for tests that lets someone else change the tree between two operations of the
// program: before its `n`-th operation counted from the first on a path that ends in `after`
// (that one is 1, as a watcher of that name would be woken; "" counts from the first operation
// of all) it calls `swap`, which may
// replace a name by a symbolic link, add a base record or put a link where a directory stood, as
// another user who may write the data directory could between any two calls. A race that cannot
// be timed on a real disk lands on each operation in turn.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "tests/testing/fault_file_system.h"

namespace upgrade::testing {

class SwappingFileSystem final : public FaultFileSystem {
 public:
  SwappingFileSystem(std::string after, uint64_t n, std::function<void()> swap,
                     FileSystem& target = SystemFs())
      : FaultFileSystem(target), after_(std::move(after)), n_(n), swap_(std::move(swap)) {}

  // True once the swap has been made.
  bool swapped() const { return swapped_; }
  // The operations from the first on `after` on.
  uint64_t seen() const { return seen_; }

 protected:
  void Observe(FsOp op, const std::string& path, uint64_t n) override {
    (void)op;
    (void)n;
    if (seen_ == 0 && !after_.empty() && !PathMatches(path, after_)) return;
    if (++seen_ == n_ && !swapped_) {
      swapped_ = true;
      swap_();
    }
  }

 private:
  std::string after_;
  uint64_t seen_ = 0;
  uint64_t n_;
  std::function<void()> swap_;
  bool swapped_ = false;
};

}  // namespace upgrade::testing
