// The built program with its output piped into `head`: once head has read its lines and gone,
// the next line the program writes meets a closed pipe. The run stops as on an interrupt:
// the stage in progress is put back, the stages before it stay done, and it ends itself with
// status 141 (128 + SIGPIPE) rather than being killed between a write and its journal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/testing/expected_output.h"
#include "tests/txn/installation.h"

namespace upgrade {
namespace {

using testing::Differences;
using testing::Exists;
using testing::kBanner;
using testing::kLatest;
using testing::Masked;
using testing::Restore;
using testing::Snapshot;
using testing::StoredVersion;
using testing::TempDir;
using testing::Tree;
using testing::WaitForFile;

const std::string kBinary = UPGRADE_BINARY;
const std::string kHooked = UPGRADE_HOOKED_BINARY;
constexpr int kClosedPipeStatus = 128 + SIGPIPE;

struct Pipeline {
  pid_t program = -1;
  pid_t head = -1;
  int head_out = -1;  // what head prints
};

// Starts `program | head -n LINES` in the current directory, the program with extra environment
// variables and its standard error in `err_path`. The test keeps no end of the pipe between
// them, so that the pipe is closed as soon as head has ended.
Pipeline StartIntoHead(const std::string& program, int lines,
                       const std::vector<std::pair<std::string, std::string>>& env,
                       const std::string& err_path) {
  const std::string count = std::to_string(lines);
  Pipeline p;
  int between[2];
  int out[2];
  if (pipe(between) != 0) return p;
  if (pipe(out) != 0) return p;
  p.program = fork();
  if (p.program == 0) {
    dup2(between[1], STDOUT_FILENO);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (err >= 0) dup2(err, STDERR_FILENO);
    for (int fd : {between[0], between[1], out[0], out[1]}) close(fd);
    for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
    // The program's own choice decides what a closed pipe does, not the test runner's.
    signal(SIGPIPE, SIG_DFL);
    execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  p.head = fork();
  if (p.head == 0) {
    dup2(between[0], STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    for (int fd : {between[0], between[1], out[0], out[1]}) close(fd);
    execlp("head", "head", "-n", count.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(between[0]);
  close(between[1]);
  close(out[1]);
  p.head_out = out[0];
  return p;
}

// Reads what head printed until it ends; its exit status.
int WaitForHead(Pipeline& p, std::string* printed) {
  char buf[256];
  ssize_t n;
  while ((n = read(p.head_out, buf, sizeof buf)) > 0) printed->append(buf, static_cast<size_t>(n));
  close(p.head_out);
  int status = 0;
  waitpid(p.head, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The program's end: its exit status, or -n when signal n killed it.
int WaitForProgram(const Pipeline& p) {
  int status = 0;
  waitpid(p.program, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

// Files a run leaves only when it did not end its stage cleanly.
std::string Leftovers(const Tree& tree) {
  std::string found;
  for (const auto& [rel, bytes] : tree) {
    for (const char* mark : {"upgrade.jnl", "upgrade.undo", ".new", ".temp", ".tmp"}) {
      if (rel.find(mark) != std::string::npos) found += " " + rel;
    }
  }
  return found;
}

using ClosedPipe = testing::FreshInstallation;

// Head takes the lines up to the first result word of the first stage. The program pauses
// inside the stage's next routine until head has ended, so that the pipe is closed when that
// routine writes its result: whether the title before it still reached head or not, the pipe
// breaks inside the first stage.
TEST_F(ClosedPipe, TheStageInProgressIsPutBackAndTheRunEndsWith141) {
  const std::string marker = dir_.path() + "paused";
  const std::string resume = dir_.path() + "resume";
  const std::string err = dir_.path() + "stderr";
  const std::string first_result = "Updating Lastread pointers: 1.10 -> 1.12 : DONE\n";
  Pipeline p = StartIntoHead(kHooked, 8,
                             {{"UPGRADE_PAUSE_ON", "newgroups.temp"},
                              {"UPGRADE_PAUSE_FILE", marker},
                              {"UPGRADE_RESUME_FILE", resume}},
                             err);
  ASSERT_GT(p.program, 0);
  std::string printed;
  EXPECT_EQ(WaitForHead(p, &printed), 0);
  EXPECT_EQ(printed, kBanner + testing::VersionLines("1.10 A11") + first_result);
  ASSERT_TRUE(WaitForFile(marker));
  testing::WriteFile(resume, {});

  EXPECT_EQ(WaitForProgram(p), kClosedPipeStatus);
  EXPECT_EQ(StoredVersion(), "1.10 A11");
  EXPECT_EQ(Differences(Snapshot(), start_), "");
}

// The production program, unpaused: where the pipe breaks depends on the machine, so each
// possible end is checked exactly. Put back to 1.10 A11, the tree is as it was; put back later,
// the stages before stay done, and a next run finishes exactly as an uninterrupted one does.
TEST_F(ClosedPipe, WhereverThePipeBreaksTheDataIsAtAStageBoundary) {
  ASSERT_EQ(testing::RunProgram(kBinary).status, 0);
  const Tree reference = Masked(Snapshot());
  ASSERT_EQ(Leftovers(reference), "");
  Restore(start_);

  Pipeline p = StartIntoHead(kBinary, 1, {}, dir_.path() + "stderr");
  ASSERT_GT(p.program, 0);
  std::string printed;
  EXPECT_EQ(WaitForHead(p, &printed), 0);
  EXPECT_EQ(printed, kBanner.substr(0, kBanner.find('\n') + 1));
  const int status = WaitForProgram(p);
  const std::string version = StoredVersion();
  SCOPED_TRACE("status " + std::to_string(status) + ", stopped at " + version);

  // After the last stage has recorded its version there is nothing left to put back.
  if (version == kLatest) {
    EXPECT_TRUE(status == 0 || status == kClosedPipeStatus);
  } else {
    EXPECT_EQ(status, kClosedPipeStatus);
  }
  EXPECT_EQ(Leftovers(Snapshot()), "");
  if (version == "1.10 A11") {
    EXPECT_EQ(Differences(Snapshot(), start_), "");
  }

  ASSERT_EQ(testing::RunProgram(kBinary).status, 0);
  EXPECT_EQ(StoredVersion(), kLatest);
  EXPECT_EQ(Differences(Masked(Snapshot()), reference), "");
}

// A check stopped before its verdict, here by a closed pipe while it looks at farlon.dat, ends
// with the signal's status, not with a verdict on a run, and changes nothing.
TEST_F(ClosedPipe, ACheckCutShortEndsWith141) {
  const std::string marker = dir_.path() + "paused";
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    setenv("UPGRADE_PAUSE_ON", "farlon.dat", 1);
    setenv("UPGRADE_PAUSE_FILE", marker.c_str(), 1);
    execl(kHooked.c_str(), kHooked.c_str(), "--check", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  ASSERT_TRUE(WaitForFile(marker));
  ASSERT_EQ(kill(pid, SIGPIPE), 0);
  char buf[4096];
  while (read(out[0], buf, sizeof buf) > 0) {
  }
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), kClosedPipeStatus);
  EXPECT_EQ(Differences(Snapshot(), start_), "");
}

}  // namespace
}  // namespace upgrade
