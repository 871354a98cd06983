// The file system of the program's test build (tests/txn/hooked_main.cpp): with
// UPGRADE_CRASH_AT=N it ends the process abruptly (_exit, no cleanup, as on a power cut or a
// kill -9) at its Nth file operation; with UPGRADE_PAUSE_ON=NAME it creates the file named by
// UPGRADE_PAUSE_FILE when it first opens a path ending in NAME, and waits there until a stop
// signal arrives or the file named by UPGRADE_RESUME_FILE exists, so that a test can act while a
// stage is running. It counts operations as the fault file system does and injects no fault.
#pragma once

#include <cstdint>
#include <string>

#include "tests/testing/fault_file_system.h"

namespace upgrade::testing {

// The exit status of a process that UPGRADE_CRASH_AT ended, none of the program's own.
constexpr int kCrashStatus = 99;

class HookedFileSystem final : public FaultFileSystem {
 public:
  // Reads its settings from the environment.
  explicit HookedFileSystem(FileSystem& target = SystemFs());

 protected:
  void Observe(FsOp op, const std::string& path, uint64_t n) override;

 private:
  static void Pause();

  uint64_t crash_at_;
  // Read and cleared by the thread that opens files; the hashing threads open none.
  std::string pause_on_;
};

}  // namespace upgrade::testing
