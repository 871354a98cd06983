// Progress of the long conversions: shown on a terminal and gone from the screen before each
// result word; through a pipe the program writes nothing to standard error and exactly its lines
// to standard output.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/testing/temp_dir.h"

namespace upgrade {
namespace {

using testing::RunProgram;
using testing::TempDir;

const std::string kBinary = UPGRADE_BINARY;
const std::string kMakeSample = MAKE_SAMPLE_BINARY;

struct TerminalRun {
  int status = -1;
  std::string bytes;  // everything the program wrote to the terminal, both streams
};

// Runs the program with standard output and standard error on one pseudo-terminal.
TerminalRun RunOnTerminal(const std::string& dir) {
  TerminalRun run;
  int master = -1;
  termios raw{};
  cfmakeraw(&raw);  // no line-end translation: the bytes as written
  const pid_t pid = forkpty(&master, nullptr, &raw, nullptr);
  if (pid < 0) return run;
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(126);
    execl(kBinary.c_str(), kBinary.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  char buf[4096];
  for (;;) {
    const ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the program has ended and closed the terminal
    run.bytes.append(buf, static_cast<size_t>(n));
  }
  close(master);
  int status = 0;
  waitpid(pid, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// What a terminal shows after these bytes: backspace moves left, a character overwrites the
// cell under the cursor, a line end starts the next line.
std::string Screen(const std::string& bytes) {
  std::vector<std::string> lines(1);
  size_t col = 0;
  for (char c : bytes) {
    std::string& line = lines.back();
    if (c == '\n') {
      lines.emplace_back();
      col = 0;
    } else if (c == '\r') {
      col = 0;
    } else if (c == '\b') {
      if (col > 0) --col;
    } else {
      if (col < line.size()) {
        line[col] = c;
      } else {
        line.push_back(c);
      }
      ++col;
    }
  }
  std::string screen;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string line = lines[i];
    // Blanks written over erased progress are no text of the program.
    while (!line.empty() && line.back() == ' ') line.pop_back();
    screen += line;
    if (i + 1 < lines.size()) screen += '\n';
  }
  return screen;
}

std::string WithoutTrailingBlanks(const std::string& text) {
  return Screen(text);
}

void MakeSample(const std::string& dir) {
  auto made = RunProgram(kMakeSample, {dir, "--preset", "small", "--seed", "11", "--users", "300"});
  ASSERT_EQ(made.status, 0) << made.out;
}

TEST(Progress, ShownOnATerminalAndErasedBeforeEachResult) {
  TempDir tmp;
  MakeSample(tmp / "piped");
  MakeSample(tmp / "terminal");

  // The same installation through a pipe: the program's own lines.
  const int err = open((tmp / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(err, 0);
  const int saved = dup(STDERR_FILENO);
  dup2(err, STDERR_FILENO);
  ASSERT_EQ(chdir((tmp / "piped").c_str()), 0);
  auto piped = RunProgram(kBinary);
  ASSERT_EQ(chdir(tmp.path().c_str()), 0);
  dup2(saved, STDERR_FILENO);
  close(saved);
  close(err);
  ASSERT_EQ(piped.status, 0);
  EXPECT_EQ(testing::ReadFile(tmp / "stderr").size(), 0u) << "standard error is not a terminal";
  EXPECT_EQ(piped.out.find('\b'), std::string::npos);
  EXPECT_NE(piped.out.find("Complete!"), std::string::npos);

  auto term = RunOnTerminal(tmp / "terminal");
  ASSERT_EQ(term.status, 0);
  // Progress went to the terminal: the password hashing counts the users, out of their number.
  EXPECT_NE(term.bytes.find(" of 300 ("), std::string::npos);
  EXPECT_NE(term.bytes.find('\b'), std::string::npos);
  // And the screen ends with exactly the lines of the piped run.
  EXPECT_EQ(Screen(term.bytes), WithoutTrailingBlanks(piped.out));
  // Each result word follows its title directly: no blank was left between them.
  EXPECT_NE(Screen(term.bytes).find("Updating User records to 1.12 : Success"), std::string::npos);
}

}  // namespace
}  // namespace upgrade
