// The request to stop a run early (Ctrl-C, a terminal or console that went away, a termination
// request, or the reader of the program's output gone, as `upgrade | head` leaves it): the
// requests of support/platform/process.h. Each only sets a flag; the record streams look at it
// before every record and fail as on a read or write error, so that a conversion ends at the next
// record through its ordinary failure path and the stage is undone. A closed output is caught
// rather than left to end the program at once, which would leave the stage for the next run to
// undo: it stops the run like any other interrupt, the stage is put back, the run ends with
// status 141 (128 + SIGPIPE), and the write to the closed pipe fails instead, the rest of the
// output dropped quietly.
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

// The number of the request (the signal) that asked for the stop, or 0.
inline int StopSignal() {
  return detail::stop_signal.load(std::memory_order_relaxed);
}

// The exit status of a run that a request stopped: 128 + its number, as a shell shows a program
// that the signal ended, although the program ends itself, its stage put back.
inline int StoppedStatus() {
  return 128 + StopSignal();
}

// Sets the flag as a request does (tests), or clears it with 0.
void RequestStop(int signal);

// Has every request to stop set the flag from now on (CatchStopRequests).
void InstallStopHandlers();

}  // namespace upgrade
