#include "support/stop.h"

#include <csignal>

namespace upgrade {
namespace detail {
std::atomic<int> stop_signal{0};
}  // namespace detail

namespace {

static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs a lock-free flag");

extern "C" void OnStopSignal(int signal) {
  // The first signal names the stop; later ones change nothing.
  int none = 0;
  detail::stop_signal.compare_exchange_strong(none, signal, std::memory_order_relaxed);
}

}  // namespace

void RequestStop(int signal) {
  detail::stop_signal.store(signal, std::memory_order_relaxed);
}

void InstallStopHandlers() {
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  // A system call under way resumes: the flag is looked at between records, not inside calls.
  action.sa_flags = SA_RESTART;
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
    struct sigaction previous {};
    sigaction(signal, nullptr, &previous);
    // A hangup or Ctrl-C that the caller chose to ignore (nohup, a job started in the background
    // by a script) stays ignored: the sysop asked for the run to survive it. A closed pipe is
    // never ignored, so that the run stops the same way whoever started it.
    if (previous.sa_handler == SIG_IGN && (signal == SIGHUP || signal == SIGINT)) continue;
    sigaction(signal, &action, nullptr);
  }
}

}  // namespace upgrade
