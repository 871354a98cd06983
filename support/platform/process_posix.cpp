// The process seam on POSIX systems: signals, the terminal's ioctl, the affinity mask where the
// system has one, the password database.
#include <pwd.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
// After a header of the C library, which tells whether it is glibc's.
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>

#include "support/platform/process.h"

namespace upgrade {
namespace {

// Set once, before the handler that reads it is installed.
StopHandler g_on_stop = nullptr;

extern "C" void OnStopSignal(int signal) {
  g_on_stop(signal);
}

int Descriptor(StandardStream stream) {
  return stream == StandardStream::kOutput ? STDOUT_FILENO : STDERR_FILENO;
}

}  // namespace

void CatchStopRequests(StopHandler on_stop) {
  g_on_stop = on_stop;
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
    struct sigaction previous {};
    sigaction(signal, nullptr, &previous);
    if (previous.sa_handler == SIG_IGN && (signal == SIGHUP || signal == SIGINT)) continue;
    sigaction(signal, &action, nullptr);
  }
}

bool IsClosedOutputRequest(int request) {
  return request == SIGPIPE;
}

std::optional<std::string> SignalName(int signal) {
  const char* name = strsignal(signal);
  if (name == nullptr) return std::nullopt;
  return std::string(name);
}

bool IsTerminal(StandardStream stream) {
  return isatty(Descriptor(stream)) == 1;
}

size_t TerminalColumns(StandardStream stream) {
  const int fd = Descriptor(stream);
  winsize size{};
  if (isatty(fd) != 1 || ioctl(fd, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

bool OutputAndErrorShareDevice() {
  struct stat out {};
  struct stat err {};
  if (fstat(STDOUT_FILENO, &out) != 0 || fstat(STDERR_FILENO, &err) != 0) return false;
  return out.st_dev == err.st_dev && out.st_rdev == err.st_rdev;
}

bool TerminalRedraws() {
  const char* term = std::getenv("TERM");
  return term != nullptr && *term != '\0' && std::string_view(term) != "dumb";
}

void ReleaseFreedMemory() {
#if defined(__GLIBC__)
  // Free pages anywhere in every arena, not only at the top of the main one, which is all that
  // glibc returns by itself.
  malloc_trim(0);
#endif
}

unsigned AllCores() {
#if defined(CPU_COUNT)
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
    return static_cast<unsigned>(CPU_COUNT(&set));
  }
#endif
  // No affinity mask here, or one larger than the set asked with: all the machine has.
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

uint32_t RunningUserId() {
  return static_cast<uint32_t>(geteuid());
}

std::optional<std::string> UserName(uint32_t id) {
  const struct passwd* entry = getpwuid(static_cast<uid_t>(id));
  if (entry == nullptr || entry->pw_name == nullptr) return std::nullopt;
  return std::string(entry->pw_name);
}

bool LocalTime(std::time_t time, std::tm* local) {
  return localtime_r(&time, local) != nullptr;
}

}  // namespace upgrade
