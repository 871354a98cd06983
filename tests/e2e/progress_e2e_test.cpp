// Progress of the long conversions: shown on a terminal and gone from the screen before each
// result word, never wider than the terminal; with standard output piped, or a terminal that
// cannot move its cursor back, the program writes nothing to standard error and exactly its
// lines to standard output.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/testing/temp_dir.h"

namespace upgrade {
namespace {

using testing::Drain;
using testing::RunProgram;
using testing::TempDir;

const std::string kBinary = UPGRADE_BINARY;
const std::string kMakeSample = MAKE_SAMPLE_BINARY;

struct TerminalRun {
  int status = -1;
  std::string bytes;  // everything the program wrote to the terminal
  std::string piped;  // its standard output, when that went to a pipe
};

struct TerminalSetup {
  unsigned short columns = 80;
  std::optional<std::string> term = "xterm";  // nothing: TERM unset
  bool stdout_piped = false;                  // standard output to a pipe, standard error stays
};

// Runs the program with standard error, and unless piped standard output, on one
// pseudo-terminal of the given width.
TerminalRun RunOnTerminal(const std::string& dir, const TerminalSetup& setup = {}) {
  TerminalRun run;
  int out[2];
  if (pipe(out) != 0) return run;
  int master = -1;
  termios raw{};
  cfmakeraw(&raw);  // no line-end translation: the bytes as written
  winsize size{};
  size.ws_row = 24;
  size.ws_col = setup.columns;
  const pid_t pid = forkpty(&master, nullptr, &raw, &size);
  if (pid < 0) return run;
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(126);
    if (setup.term) {
      setenv("TERM", setup.term->c_str(), 1);
    } else {
      unsetenv("TERM");
    }
    if (setup.stdout_piped) dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    execl(kBinary.c_str(), kBinary.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  Drain(master, &run.bytes, out[0], &run.piped);
  int status = 0;
  waitpid(pid, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// What a terminal of `columns` columns shows after these bytes: backspace moves left, a
// character overwrites the cell under the cursor, a line end starts the next line. A character
// written in the last column leaves the cursor there; the next one goes to the start of a new
// line (automatic margins), and backspace never goes back up to the line before.
std::string Screen(const std::string& bytes, size_t columns = 0) {
  std::vector<std::string> lines(1);
  size_t col = 0;
  bool wrap_next = false;
  for (char c : bytes) {
    if (c == '\n') {
      lines.emplace_back();
      col = 0;
      wrap_next = false;
    } else if (c == '\r') {
      col = 0;
      wrap_next = false;
    } else if (c == '\b') {
      if (col > 0 && !wrap_next) --col;
      wrap_next = false;
    } else {
      if (wrap_next) {
        lines.emplace_back();
        col = 0;
        wrap_next = false;
      }
      std::string& line = lines.back();
      if (col < line.size()) {
        line[col] = c;
      } else {
        line.push_back(c);
      }
      if (columns != 0 && col + 1 == columns) {
        wrap_next = true;
      } else {
        ++col;
      }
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

// The program's lines through a pipe, standard error in a file that must stay empty.
std::string PipedLines(const TempDir& tmp, const std::string& name) {
  MakeSample(tmp / name);
  const int err = open((tmp / (name + ".stderr")).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  EXPECT_GE(err, 0);
  const int saved = dup(STDERR_FILENO);
  dup2(err, STDERR_FILENO);
  EXPECT_EQ(chdir((tmp / name).c_str()), 0);
  auto piped = RunProgram(kBinary);
  EXPECT_EQ(chdir(tmp.path().c_str()), 0);
  dup2(saved, STDERR_FILENO);
  close(saved);
  close(err);
  EXPECT_EQ(piped.status, 0);
  EXPECT_EQ(testing::ReadFile(tmp / (name + ".stderr")).size(), 0u);
  EXPECT_NE(piped.out.find("Complete!"), std::string::npos);
  return piped.out;
}

TEST(Progress, ShownOnATerminalAndErasedBeforeEachResult) {
  TempDir tmp;
  // The same installation through a pipe: the program's own lines.
  const std::string piped = PipedLines(tmp, "piped");
  EXPECT_EQ(piped.find('\b'), std::string::npos);
  MakeSample(tmp / "terminal");

  auto term = RunOnTerminal(tmp / "terminal");
  ASSERT_EQ(term.status, 0);
  EXPECT_EQ(term.piped, "");
  // Progress went to the terminal: the password hashing counts the users, out of their number.
  EXPECT_NE(term.bytes.find(" of 300 ("), std::string::npos);
  EXPECT_NE(term.bytes.find('\b'), std::string::npos);
  // And the screen ends with exactly the lines of the piped run.
  EXPECT_EQ(Screen(term.bytes), WithoutTrailingBlanks(piped));
  // Each result word follows its title directly: no blank was left between them.
  EXPECT_NE(Screen(term.bytes).find("Updating User records to 1.12 : Success"), std::string::npos);
}

// Where progress cannot be taken away again without a trace, none is drawn: the terminal gets
// exactly what a pipe gets (standard output), or nothing at all (only standard error on it).
TEST(Progress, NotDrawnWhereItCouldNotBeErased) {
  TempDir tmp;
  const std::string lines = PipedLines(tmp, "reference");
  struct Case {
    const char* name;
    TerminalSetup setup;
  };
  const Case cases[] = {
      {"standard output piped, standard error on the terminal", {80, "xterm", true}},
      {"TERM=dumb", {80, "dumb", false}},
      {"TERM unset", {80, std::nullopt, false}},
      {"TERM empty", {80, "", false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = tmp / (std::string("case") + std::to_string(&c - cases));
    MakeSample(dir);
    const TerminalRun run = RunOnTerminal(dir, c.setup);
    EXPECT_EQ(run.status, 0);
    if (c.setup.stdout_piped) {
      EXPECT_EQ(run.bytes, "");
      EXPECT_EQ(run.piped, lines);
    } else {
      EXPECT_EQ(run.bytes, lines);
    }
  }
  // The same installation on an able terminal does show progress: there was some to draw.
  MakeSample(tmp / "able");
  const TerminalRun able = RunOnTerminal(tmp / "able");
  EXPECT_NE(able.bytes.find('\b'), std::string::npos);
}

// On a narrow terminal the text stays short of the last column: it never wraps, so its erase
// works and the screen holds exactly the program's lines, wrapped by the terminal alone.
TEST(Progress, NeverWiderThanTheTerminal) {
  TempDir tmp;
  const std::string lines = PipedLines(tmp, "reference");
  MakeSample(tmp / "narrow");
  const TerminalRun run = RunOnTerminal(tmp / "narrow", {40, "xterm", false});
  ASSERT_EQ(run.status, 0);
  // Progress was drawn behind the password hashing's title, which leaves room for some.
  ASSERT_NE(lines.find("Updating User records to 1.12 : "), std::string::npos);
  EXPECT_NE(run.bytes.find('\b'), std::string::npos);
  const std::string screen = Screen(run.bytes, 40);
  for (const std::string& line : testing::Lines(screen)) EXPECT_LE(line.size(), 40u) << line;
  EXPECT_EQ(screen, Screen(lines, 40));
  // Each result word still follows its title on the line it started on.
  EXPECT_NE(screen.find("Updating User records to 1.12 : Success"), std::string::npos);
}

}  // namespace
}  // namespace upgrade
