// The process seam on Windows: the console's control events, the console's size, the process's
// affinity mask, the user's name and the C library's local time.
// clang-format off
#include <windows.h>
// clang-format on

#include <fcntl.h>
#include <io.h>

#include <bit>
#include <cstdio>
#include <ctime>
#include <thread>

#include "support/platform/process.h"
#include "support/platform/windows_text.h"

namespace upgrade {
namespace {

// The requests by the numbers of the POSIX signals of the same meaning, so that the messages and
// the exit status (128 + the number) are those of the other systems.
constexpr int kHangup = 1;       // the console window closed
constexpr int kInterrupt = 2;    // Ctrl-C, Ctrl-Break
constexpr int kTerminated = 15;  // the user logs off, the system shuts down

// Set once, before the handler that reads it is installed.
StopHandler g_on_stop = nullptr;

// Runs on a thread of the system's. For Ctrl-C and Ctrl-Break the program goes on and stops at
// its next look at its requests. For the events that end the process once the handler returns
// (the window closed, a logoff, a shutdown), the handler does not return: the program stops as
// for any other request and ends itself meanwhile, within the time the system grants.
BOOL WINAPI OnControlEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      g_on_stop(kInterrupt);
      return TRUE;
    case CTRL_CLOSE_EVENT:
      g_on_stop(kHangup);
      break;
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      g_on_stop(kTerminated);
      break;
    default:
      return FALSE;
  }
  Sleep(INFINITE);
  return TRUE;
}

// The program's lines end in LF on every system: standard output and standard error are written
// as they are, never in the C library's text mode, which would make each LF a CR LF, so that
// whatever reads them (a script, a log) gets the same bytes as from the other systems. Set before
// main, for every write there is.
const bool g_binary_streams = [] {
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  return true;
}();

HANDLE Handle(StandardStream stream) {
  return GetStdHandle(stream == StandardStream::kOutput ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
}

bool IsConsole(HANDLE h) {
  DWORD mode = 0;
  return h != nullptr && h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode) != 0;
}

}  // namespace

void CatchStopRequests(StopHandler on_stop) {
  g_on_stop = on_stop;
  // A process started with Ctrl-C disabled (by whoever started it) keeps it so: the handler only
  // sees the events the console delivers.
  SetConsoleCtrlHandler(OnControlEvent, TRUE);
}

bool IsClosedOutputRequest(int) {
  // A reader of standard output that goes away fails the next write, nothing more.
  return false;
}

std::optional<std::string> SignalName(int signal) {
  switch (signal) {
    case kHangup:
      return "Hangup";
    case kInterrupt:
      return "Interrupt";
    case kTerminated:
      return "Terminated";
    default:
      return std::nullopt;
  }
}

bool IsTerminal(StandardStream stream) {
  return IsConsole(Handle(stream));
}

size_t TerminalColumns(StandardStream stream) {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!GetConsoleScreenBufferInfo(Handle(stream), &info)) return 0;
  const int columns = info.srWindow.Right - info.srWindow.Left + 1;
  return columns > 0 ? static_cast<size_t>(columns) : 0;
}

bool OutputAndErrorShareDevice() {
  const HANDLE out = Handle(StandardStream::kOutput);
  const HANDLE err = Handle(StandardStream::kError);
  if (IsConsole(out) && IsConsole(err)) return true;
  BY_HANDLE_FILE_INFORMATION a;
  BY_HANDLE_FILE_INFORMATION b;
  return GetFileInformationByHandle(out, &a) && GetFileInformationByHandle(err, &b) &&
         a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
         a.nFileIndexLow == b.nFileIndexLow;
}

// A console of Windows 10 or later redraws a row once it is asked to take the escape sequences
// (virtual terminal processing), which is asked here for both streams.
bool TerminalRedraws() {
  bool any = false;
  for (const StandardStream stream : {StandardStream::kOutput, StandardStream::kError}) {
    const HANDLE h = Handle(stream);
    DWORD mode = 0;
    if (h == nullptr || h == INVALID_HANDLE_VALUE || !GetConsoleMode(h, &mode)) continue;
    if ((mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) == 0 &&
        !SetConsoleMode(h, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING)) {
      return false;
    }
    any = true;
  }
  return any;
}

void ReleaseFreedMemory() {
  // The process heap gives pages back by itself as its blocks are freed.
}

unsigned AllCores() {
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0) {
    const unsigned n = static_cast<unsigned>(std::popcount(static_cast<uint64_t>(process)));
    // A mask covers one group of 64 processors; a process not held to some of them may run on
    // every group the machine has.
    const DWORD all = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
    return process == system && all > n ? all : n;
  }
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

// Windows files have no POSIX owner (FileInfo::uid is 0 for each): the running user is the owner
// of them all, and no file is another user's.
uint32_t RunningUserId() {
  return 0;
}

std::optional<std::string> UserName(uint32_t id) {
  if (id != 0) return std::nullopt;
  wchar_t name[257];
  DWORD size = sizeof name / sizeof name[0];
  if (!GetUserNameW(name, &size) || size == 0) return std::nullopt;
  return ToUtf8(std::wstring_view(name, size - 1));
}

bool LocalTime(std::time_t time, std::tm* local) {
  return localtime_s(local, &time) == 0;
}

}  // namespace upgrade
