/*
 * Repeats a callback with the injected failure placed one stride later each round, until a round
 * ends without meeting it. A round goes prepare, run, check, and the fault exists only during the
 * middle step, so what the other two do is neither counted nor failed. The overload without
 * prepare passes an empty one to the other, which holds the loop.
 */
#include "tests/testing/fault_loop.h"

#include <gtest/gtest.h>

#include "support/file_system_wrapper.h"

namespace upgrade::testing {

uint64_t FaultLoop(const FaultPlan& plan, const std::function<void(FaultFileSystem&)>& run,
                   const std::function<void(const FaultRun&)>& check) {
  return FaultLoop(
      plan, [] {}, run, check);
}

uint64_t FaultLoop(const FaultPlan& plan, const std::function<void()>& prepare,
                   const std::function<void(FaultFileSystem&)>& run,
                   const std::function<void(const FaultRun&)>& check) {
  uint64_t fired_runs = 0;
  for (uint64_t n = 1;; n += plan.stride) {
    prepare();
    if (::testing::Test::HasFatalFailure()) break;
    FaultRun result{n, false};
    {
      // Built anew each round, so the operation count and the fired flag start at zero and n
      // counts from the first operation of this run.
      NoDiskWait disk;
      FaultFileSystem faults(disk);
      faults.FailNth(n, plan.error, plan.sticky, plan.ops);
      run(faults);
      result.fired = faults.fired();
    }
    if (::testing::Test::HasFatalFailure()) break;
    check(result);
    if (result.fired) ++fired_runs;
    if (!result.fired || ::testing::Test::HasFatalFailure()) break;
    // With stride 3 and last 5 the rounds are n = 1, 4 and 7: 4 is still below last, and 7 ends
    // the loop. Tested before the limit, so an equal limit adds no failure.
    if (plan.last != 0 && n >= plan.last) break;
    if (n >= plan.limit) {
      ADD_FAILURE() << "the fault at operation " << n << " still fires";
      break;
    }
  }
  return fired_runs;
}

const std::vector<FaultKind>& EveryFaultKind() {
  static const std::vector<FaultKind> kinds = {
      // Not EACCES: the record files retry it with pauses, which a loop of sticky faults would
      // spend minutes in.
      {"open", Mask(FsOp::kOpen), EIO},
      {"read", Mask(FsOp::kRead) | Mask(FsOp::kReadAt), EIO},
      {"write", kWriteOps, ENOSPC},
      {"rename", Mask(FsOp::kRename), EIO},
      {"link", Mask(FsOp::kLink), EIO},
      {"unlink", Mask(FsOp::kUnlink), EIO},
      {"file flush", Mask(FsOp::kSync), EIO},
      {"directory flush", Mask(FsOp::kSyncDir), EIO},
      {"file system flush", Mask(FsOp::kSyncFileSystem), EIO},
      {"free space", Mask(FsOp::kSpace), EIO},
      {"lock", Mask(FsOp::kLockDir), ENOLCK},
      {"look", Mask(FsOp::kStat) | Mask(FsOp::kExists), EIO},
      {"listing", Mask(FsOp::kListDir), EIO},
      {"size and truncate", Mask(FsOp::kSize) | Mask(FsOp::kTruncate), EIO},
      {"close", Mask(FsOp::kClose), EIO},
  };
  return kinds;
}

}  // namespace upgrade::testing
