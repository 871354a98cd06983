/*
 * Turns the Observe callback, which runs before an operation is passed on, into a crash or a
 * one-time pause, with the crash point and the name to pause on read from the environment at
 * construction.
 */
#include "tests/testing/hooked_file_system.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "support/stop.h"

namespace upgrade::testing {
namespace {

// Unset or without leading digits gives 0, which no operation matches, as they are numbered from
// 1.
uint64_t FromEnv(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? 0 : std::strtoull(v, nullptr, 10);
}

}  // namespace

HookedFileSystem::HookedFileSystem(FileSystem& target)
    : FaultFileSystem(target),
      crash_at_(FromEnv("UPGRADE_CRASH_AT")),
      pause_on_(std::getenv("UPGRADE_PAUSE_ON") ? std::getenv("UPGRADE_PAUSE_ON") : "") {}

void HookedFileSystem::Observe(FsOp op, const std::string& path, uint64_t n) {
  // The crash comes before the operation.
  if (n == crash_at_) _exit(kCrashStatus);
  if (op == FsOp::kOpen && !pause_on_.empty() && path.ends_with(pause_on_)) {
    // Cleared before the wait, so a later open of the same name goes straight on.
    pause_on_.clear();
    Pause();
  }
}

void HookedFileSystem::Pause() {
  if (const char* marker = std::getenv("UPGRADE_PAUSE_FILE")) {
    // Made with plain system calls, so the marker is not itself counted or observed.
    const int fd = ::open(marker, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) ::close(fd);
  }
  const char* resume = std::getenv("UPGRADE_RESUME_FILE");
  while (!StopRequested() && (resume == nullptr || ::access(resume, F_OK) != 0)) ::usleep(1000);
}

}  // namespace upgrade::testing
