// The process seam as this system implements it: which signals become stop requests and which
// stay as the caller left them, a call under way that a request does not fail, the cores of the
// affinity mask, the user and the local time. Whatever a case changes of its process (signal
// actions, the mask, the time zone) it changes in a child of the test, which ends with 0 when
// the case holds.
#include "support/platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <thread>

#include "tests/testing/temp_dir.h"

namespace upgrade {
namespace {

// Runs `body` in a child process: its result, or minus the signal that ended the child.
int InChild(const std::function<int()>& body) {
  const pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1000;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

std::atomic<int> g_request{0};

void NoteRequest(int request) {
  g_request.store(request);
}

// Every stop signal reaches the handler in place of its default action (which would end the
// child); a hangup or Ctrl-C that the caller ignored stays ignored, a closed pipe never does.
TEST(StopRequests, ReachTheHandlerUnlessTheCallerIgnoredAHangupOrInterrupt) {
  struct Case {
    int signal;
    bool ignored_before;
    bool reaches_handler;
  };
  const Case cases[] = {
      {SIGINT, false, true}, {SIGTERM, false, true}, {SIGHUP, false, true}, {SIGPIPE, false, true},
      {SIGINT, true, false}, {SIGHUP, true, false},  {SIGTERM, true, true}, {SIGPIPE, true, true},
  };
  for (const Case& c : cases) {
    const int result = InChild([&] {
      if (c.ignored_before) std::signal(c.signal, SIG_IGN);
      CatchStopRequests(NoteRequest);
      std::raise(c.signal);
      return g_request.load() == (c.reaches_handler ? c.signal : 0) ? 0 : 1;
    });
    EXPECT_EQ(result, 0) << "signal " << c.signal << (c.ignored_before ? ", ignored before" : "");
  }
}

// A request that comes while the program waits in a system call does not fail the call: the
// read goes on and returns what comes afterwards.
TEST(StopRequests, LeaveACallUnderWayToFinish) {
  const int result = InChild([] {
    int fds[2];
    if (pipe(fds) != 0) return 2;
    CatchStopRequests(NoteRequest);
    const pthread_t reader = pthread_self();
    std::thread other([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      pthread_kill(reader, SIGTERM);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const char byte = 'x';
      (void)!write(fds[1], &byte, 1);
    });
    char byte = 0;
    const ssize_t n = read(fds[0], &byte, 1);
    other.join();
    if (g_request.load() != SIGTERM) return 3;
    return n == 1 && byte == 'x' ? 0 : 1;
  });
  EXPECT_EQ(result, 0);
}

// The cores are those of the mask the process runs under, not those of the machine.
TEST(Cores, AreThoseOfTheAffinityMask) {
  cpu_set_t all;
  CPU_ZERO(&all);
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  ASSERT_EQ(AllCores(), static_cast<unsigned>(CPU_COUNT(&all)));
  if (CPU_COUNT(&all) < 3) GTEST_SKIP() << "the test needs a mask of three cores or more";
  for (int keep : {1, 2}) {
    const int result = InChild([&] {
      cpu_set_t some;
      CPU_ZERO(&some);
      for (int cpu = 0, kept = 0; cpu < CPU_SETSIZE && kept < keep; ++cpu) {
        if (!CPU_ISSET(cpu, &all)) continue;
        CPU_SET(cpu, &some);
        ++kept;
      }
      if (sched_setaffinity(0, sizeof some, &some) != 0) return 2;
      return AllCores() == static_cast<unsigned>(keep) ? 0 : 1;
    });
    EXPECT_EQ(result, 0) << keep << " cores kept";
  }
}

// The running user is the one that owns the files the program creates, the number its file
// checks compare owners with; a number no user has has no name.
TEST(User, OwnsTheFilesItCreatesAndNamesKnownUsersOnly) {
  testing::TempDir dir;
  const std::string path = dir.path() + "made";
  const int fd = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  close(fd);
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(RunningUserId(), static_cast<uint32_t>(info.st_uid));
  EXPECT_EQ(UserName(0), std::optional<std::string>("root"));
  EXPECT_EQ(UserName(3'999'999'999u), std::nullopt);
}

// The local time follows the time zone (here three hours east of UTC); a time beyond the
// calendar's range is refused rather than wrapped.
TEST(LocalTime, FollowsTheZoneAndRefusesATimeOutOfRange) {
  const int result = InChild([] {
    if (setenv("TZ", "XYZ-3", 1) != 0) return 2;
    tzset();
    std::tm local{};
    if (!LocalTime(0, &local)) return 3;
    if (local.tm_year != 70 || local.tm_mon != 0 || local.tm_mday != 1 || local.tm_hour != 3) {
      return 1;
    }
    return LocalTime(std::numeric_limits<std::time_t>::max(), &local) ? 4 : 0;
  });
  EXPECT_EQ(result, 0);
}

}  // namespace
}  // namespace upgrade
