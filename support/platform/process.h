// What the program takes from the system about its own process: the requests to stop it, the
// terminal it writes to, the cores it may run on, the user it runs as and the local time. This
// header is all the rest of the program sees of them; each platform implements it once
// (process_posix.cpp: POSIX signals, the terminal's ioctl, the affinity mask, the password
// database). Nothing here is a type of one system: requests are plain numbers, times are the
// standard library's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

namespace upgrade {

// A request to stop the program, named by a positive number: the number of the signal that
// carried it here (SIGINT for Ctrl-C, SIGTERM, SIGHUP for a terminal that went away, SIGPIPE for
// a reader of standard output that went away). A system without these signals names its own
// requests by the signal of the same meaning (Ctrl-C and Ctrl-Break SIGINT, the console window
// closed SIGHUP), so that the program's messages and its exit status, 128 + the number, are the
// same everywhere.
//
// `on_stop` is called with the number of each request that comes. It may be called at any
// moment, from a signal handler or from a thread of the system's: it may do nothing but
// lock-free atomic work.
using StopHandler = void (*)(int request);

// From now on every request to stop calls `on_stop`, in place of the system's default action of
// ending the program at once: a run that is asked to stop puts its stage back first. A system
// call under way when a request comes is resumed, not failed (the program looks at its requests
// between records, not inside calls). A request that the program was started with ignored (a
// hangup or Ctrl-C under nohup, or for a job a script started in the background) stays ignored:
// whoever started the run asked for it to survive that. A closed output is caught whoever
// started the program, so that it stops the same way for all (a write to it then fails with
// EPIPE instead of ending the program). Called once, early, before any thread is started.
void CatchStopRequests(StopHandler on_stop);

// Whether `request` is the one that says that the reader of standard output has gone (SIGPIPE
// here). The failed write that goes with it is then no news to the sysop. False everywhere a
// closed pipe only fails the write.
bool IsClosedOutputRequest(int request);

// The system's name of the signal numbered `signal` ("Interrupt", "Terminated"), in the words
// the system would show; none when it has no name for it.
std::optional<std::string> SignalName(int signal);

// The standard streams that the program writes to.
enum class StandardStream {
  kOutput,
  kError,
};

// Whether `stream` writes to a terminal (a console), not to a file, a pipe or nothing.
bool IsTerminal(StandardStream stream);

// The width, in columns, of the terminal that `stream` writes to; 0 when it writes to none or
// the terminal does not tell. Asked again at every call: a window can be resized meanwhile.
size_t TerminalColumns(StandardStream stream);

// Whether standard output and standard error write to the same device: one terminal when both
// are terminals.
bool OutputAndErrorShareDevice();

// Whether the terminal can take its cursor back to the start of the row and clear the rest of
// it (carriage return, and ECMA-48 EL "\x1b[K"): here when TERM names a terminal (set, and not
// "dumb"). Not whether a stream is a terminal (IsTerminal).
bool TerminalRedraws();

// The cores this process may run on (taskset, a container's share), not all the machine has; 1
// at least. A system that does not tell gives the number of cores the machine has.
unsigned AllCores();

// The number of the user the program runs as, with whose rights it opens files (the effective
// user here); 0 is the superuser (root), who may give a file to any owner. It is the number that
// the file layer's owners (FileInfo::uid) are compared with.
uint32_t RunningUserId();

// The name of the user numbered `id` (as `ls -l` shows it); none when the system has no user of
// that number.
std::optional<std::string> UserName(uint32_t id);

// Hands the memory the program has freed back to the system, where its allocator keeps it for
// later allocations otherwise: between the stages of a run, what one stage freed (the list
// texts, the threads' buffers) would stay resident under what the next one allocates. Nothing
// where the allocator gives no such call.
void ReleaseFreedMemory();

// `time` as the calendar date and time of the local time zone, with its daylight saving flag,
// into `local`. False when the system cannot convert it (a time out of its range); `local` is
// then not to be used.
bool LocalTime(std::time_t time, std::tm* local);

}  // namespace upgrade
