// The fault loop: a piece of the program run again and again with its first, second, third, ...
// file operation of some kinds failing, until a run completes without reaching the fault.
//
// Usage:
//   FaultLoop({Mask(FsOp::kRead), EIO, /*sticky=*/false},
//             [&](FaultFileSystem& faults) { /* fresh input, then the run */ },
//             [&](const FaultRun& run) { /* what must hold after run.n, fired or not */ });
//
// Input written with the standard streams is not counted and may be made inside `run`; input made
// through the file layer goes in `prepare`, so that the fault lands on the run alone.
#pragma once

#include <cerrno>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "support/file_system_wrapper.h"
#include "tests/testing/fault_file_system.h"

namespace upgrade::testing {

// Flushes that report success without waiting for the disk: a loop of thousands of runs would
// spend its time in them, and nothing here cuts the power. A flush of a directory that does not
// exist fails as it does on disk.
class NoDiskWait final : public FileSystemWrapper {
 public:
  NoDiskWait() : FileSystemWrapper(SystemFs()) {}
  int Sync(int) override { return 0; }
  int SyncDir(const std::string& dir) override { return Exists(dir.empty() ? "." : dir); }
  int SyncFileSystem(const std::string& dir) override { return Exists(dir.empty() ? "." : dir); }
};

struct FaultPlan {
  FsOpMask ops = kAllOps;
  int error = EIO;
  // Every later operation of the kinds fails too, as on a disk that has gone away.
  bool sticky = false;
  // Fails operation 1, 1 + stride, 1 + 2 * stride, ...: for kinds a run makes thousands of.
  uint64_t stride = 1;
  // A run that still reaches its fault at this operation fails the test (a loop without end).
  uint64_t limit = 5000;
  // Not 0: the loop ends after the run with the fault at this operation, fired or not, for a loop
  // over the first few operations only.
  uint64_t last = 0;
};

struct FaultRun {
  uint64_t n = 0;      // the operation that was to fail
  bool fired = false;  // false: the run completed without reaching it, and the loop ends
};

// Runs `run` with the fault in front of a NoDiskWait: every file access of the run goes through the
// FaultFileSystem it is handed. Then runs `check`, which reaches the disk itself. Returns how many
// runs met their fault. A fatal failure in either ends the loop, as it would end a loop written
// out.
uint64_t FaultLoop(const FaultPlan& plan, const std::function<void(FaultFileSystem&)>& run,
                   const std::function<void(const FaultRun&)>& check);
// The same with `prepare` before each run, on the file system as it is, without the fault.
uint64_t FaultLoop(const FaultPlan& plan, const std::function<void()>& prepare,
                   const std::function<void(FaultFileSystem&)>& run,
                   const std::function<void(const FaultRun&)>& check);

// One kind of operation of the file layer with the error it fails with in the stage loops.
struct FaultKind {
  const char* name;
  FsOpMask ops;
  int error;
};

// Every kind of operation a stage makes: open, read, write, rename, link, unlink, the flushes,
// the free-space, lock, look and listing queries.
const std::vector<FaultKind>& EveryFaultKind();

}  // namespace upgrade::testing
