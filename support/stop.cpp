#include "support/stop.h"

#include "support/platform/process.h"

namespace upgrade {
namespace detail {
std::atomic<int> stop_signal{0};
}  // namespace detail

namespace {

static_assert(std::atomic<int>::is_always_lock_free, "a stop request needs a lock-free flag");

void OnStopRequest(int request) {
  // The first request names the stop; later ones change nothing.
  int none = 0;
  detail::stop_signal.compare_exchange_strong(none, request, std::memory_order_relaxed);
}

}  // namespace

void RequestStop(int signal) {
  detail::stop_signal.store(signal, std::memory_order_relaxed);
}

void InstallStopHandlers() {
  CatchStopRequests(OnStopRequest);
}

}  // namespace upgrade
