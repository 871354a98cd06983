// The request to stop a run early (SIGINT, SIGTERM, SIGHUP, or SIGPIPE when the reader of the
// program's output has gone, as `upgrade | head` does). The handler only sets a flag; the record
// streams look at it before every record and fail as on a read or write error, so that a
// conversion ends at the next record through its ordinary failure path and the stage is undone.
// SIGPIPE is caught rather than left to its default action, which would end the program at once
// and leave the stage for the next run to undo: with the handler a closed pipe stops the run like
// any other interrupt, the stage is put back, the run ends with status 141 (128 + SIGPIPE), and
// the write to the closed pipe fails instead, the rest of the output dropped quietly.
#pragma once

#include <atomic>
#include <cstdint>

namespace upgrade {

// The error code a record stream reports when it stopped on request.
constexpr int32_t kIoStopped = 219;

namespace detail {
extern std::atomic<int> stop_signal;
}  // namespace detail

// True once a stop has been requested.
inline bool StopRequested() {
  return detail::stop_signal.load(std::memory_order_relaxed) != 0;
}

// The signal that requested the stop, or 0.
inline int StopSignal() {
  return detail::stop_signal.load(std::memory_order_relaxed);
}

// Sets the flag as the signal handler does (tests), or clears it with 0.
void RequestStop(int signal);

// Installs the handler for SIGINT, SIGTERM, SIGHUP and SIGPIPE; a SIGINT or SIGHUP that the
// program was started with ignored (nohup) stays ignored.
void InstallStopHandlers();

}  // namespace upgrade
