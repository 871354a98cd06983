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

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/testing/child.h"
#include "tests/testing/expected_output.h"
#include "tests/testing/temp_dir.h"

namespace upgrade {
namespace {

using testing::Drain;
using testing::RunProgram;
using testing::TempDir;

const std::string kBinary = UPGRADE_BINARY;
const std::string kMakeSample = MAKE_SAMPLE_BINARY;
const std::string kHooked = UPGRADE_HOOKED_BINARY;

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

// The test build that pauses, with its settings, and the file it creates when it has paused, at
// which the sysop presses Ctrl-C on the terminal (the terminal echoes it as ^C and interrupts
// the program).
struct Interrupted {
  testing::Environment env;
  std::string when;
};

// Runs the program with standard error, and unless piped standard output, on one
// pseudo-terminal of the given width.
TerminalRun RunOnTerminal(const std::string& dir, const TerminalSetup& setup = {},
                          const Interrupted* interrupted = nullptr) {
  const std::string& program = interrupted != nullptr ? kHooked : kBinary;
  TerminalRun run;
  int out[2];
  if (pipe(out) != 0) return run;
  int master = -1;
  termios raw{};
  cfmakeraw(&raw);  // no line-end translation: the bytes as written
  if (interrupted != nullptr) {
    // Ctrl-C as a terminal's line discipline handles it: a SIGINT to the program and ^C echoed
    // where the cursor stands. NOFLSH keeps the interrupt from dropping output not yet read,
    // so that the test sees every byte the program wrote.
    raw.c_lflag |= ISIG | ECHO | ECHOCTL | NOFLSH;
    raw.c_cc[VINTR] = 3;
  }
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
    if (interrupted != nullptr) {
      for (const auto& [name, value] : interrupted->env) setenv(name.c_str(), value.c_str(), 1);
    }
    if (setup.stdout_piped) dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  std::thread sysop;
  if (interrupted != nullptr) {
    sysop = std::thread([&] {
      for (int i = 0; i < 4000 && access(interrupted->when.c_str(), F_OK) != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      const char ctrl_c = 3;
      if (write(master, &ctrl_c, 1) != 1) return;
    });
  }
  Drain(master, &run.bytes, out[0], &run.piped);
  if (sysop.joinable()) sysop.join();
  int status = 0;
  waitpid(pid, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// What a terminal of `columns` columns shows after these bytes: backspace moves left, carriage
// return goes to the start of the row, ESC [ K clears from the cursor to the end of the row, a
// character overwrites the cell under the cursor, a line end starts the next line. A character
// written in the last column leaves the cursor there; the next one goes to the start of a new
// line (automatic margins), and backspace never goes back up to the line before.
std::string Screen(const std::string& bytes, size_t columns = 0) {
  std::vector<std::string> lines(1);
  size_t col = 0;
  bool wrap_next = false;
  for (size_t i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    if (bytes.compare(i, 3, "\x1b[K") == 0) {
      std::string& line = lines.back();
      if (col < line.size()) line.resize(col);
      i += 2;
      continue;
    }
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

// What a redraw of the progress ends with: the rest of the row cleared.
const std::string kRedraw = "\x1b[K";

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
  // Nothing but the summary of what the run converted.
  const testing::ByteVec err_bytes = testing::ReadFile(tmp / (name + ".stderr"));
  const std::string told(err_bytes.begin(), err_bytes.end());
  EXPECT_NE(told.find(std::string("upgrade: converted the data from 1.10 A11 to ") +
                      testing::kLatest + " in "),
            std::string::npos);
  EXPECT_EQ(testing::WithoutSummary(told), "");
  EXPECT_NE(piped.out.find("Complete!"), std::string::npos);
  return piped.out;
}

TEST(Progress, ShownOnATerminalAndErasedBeforeEachResult) {
  TempDir tmp;
  // The same installation through a pipe: the program's own lines.
  const std::string piped = PipedLines(tmp, "piped");
  EXPECT_EQ(piped.find_first_of("\b\r\x1b"), std::string::npos);
  MakeSample(tmp / "terminal");

  auto term = RunOnTerminal(tmp / "terminal");
  ASSERT_EQ(term.status, 0);
  EXPECT_EQ(term.piped, "");
  // Progress went to the terminal: the password hashing counts the users, out of their number.
  EXPECT_NE(term.bytes.find(" of 300 ("), std::string::npos);
  EXPECT_NE(term.bytes.find(kRedraw), std::string::npos);
  // And the screen ends with exactly the lines of the piped run, and the summary.
  const std::string shown = testing::WithoutSummary(term.bytes);
  EXPECT_NE(shown, term.bytes);
  EXPECT_EQ(Screen(shown), WithoutTrailingBlanks(piped));
  // Each result word follows its title directly: no blank was left between them.
  EXPECT_NE(Screen(shown).find("Updating User records to 1.12 : Success"), std::string::npos);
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
    // Standard error on the terminal gets the summary alone.
    const std::string shown = testing::WithoutSummary(run.bytes);
    EXPECT_NE(shown, run.bytes);
    if (c.setup.stdout_piped) {
      EXPECT_EQ(shown, "");
      EXPECT_EQ(run.piped, lines);
    } else {
      EXPECT_EQ(shown, lines);
    }
  }
  // The same installation on an able terminal does show progress: there was some to draw.
  MakeSample(tmp / "able");
  const TerminalRun able = RunOnTerminal(tmp / "able");
  EXPECT_NE(able.bytes.find(kRedraw), std::string::npos);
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
  EXPECT_NE(run.bytes.find(kRedraw), std::string::npos);
  const std::string screen = Screen(testing::WithoutSummary(run.bytes), 40);
  for (const std::string& line : testing::Lines(screen)) EXPECT_LE(line.size(), 40u) << line;
  EXPECT_EQ(screen, Screen(lines, 40));
  // Each result word still follows its title on the line it started on.
  EXPECT_NE(screen.find("Updating User records to 1.12 : Success"), std::string::npos);
}

// Ctrl-C while a conversion shows its progress, at 80 and 40 columns: the terminal echoes ^C
// behind the progress, and the line that ends with INTERRUPTED holds the conversion's title and
// that word alone: neither the echo nor a digit of the progress is left on the screen.
TEST(Progress, CtrlCLeavesNothingOnTheScreen) {
  for (const int columns : {80, 40}) {
    SCOPED_TRACE(std::to_string(columns) + " columns");
    TempDir tmp;
    const std::string lines = PipedLines(tmp, "reference");
    const std::string dir = tmp / "interrupted";
    MakeSample(dir);
    TerminalSetup setup;
    setup.columns = static_cast<unsigned short>(columns);
    // The scan conversion pauses at the first file base, its progress drawn for the message
    // bases before it, until the interrupt arrives.
    const std::string paused = tmp / "paused";
    const Interrupted interrupt{
        {{"UPGRADE_PAUSE_ON", "fb0001.newscn"}, {"UPGRADE_PAUSE_FILE", paused}}, paused};
    const TerminalRun run = RunOnTerminal(dir, setup, &interrupt);
    EXPECT_EQ(run.status, 130);
    // The terminal did echo the interrupt, behind the progress.
    const size_t echo = run.bytes.find("^C");
    ASSERT_NE(echo, std::string::npos) << run.bytes;
    const size_t progress = run.bytes.rfind(" of 7 (", echo);
    ASSERT_NE(progress, std::string::npos) << run.bytes;

    const size_t width = static_cast<size_t>(columns);
    const std::string screen = Screen(run.bytes, width);
    EXPECT_EQ(screen.find("^C"), std::string::npos) << screen;
    // The scan conversion's title as the piped run printed it; on the screen it is followed by
    // the word alone, on the rows the title takes at this width.
    std::string title;
    for (const std::string& line : testing::Lines(lines)) {
      if (line.find("scan settings") != std::string::npos && line.ends_with(" : OK")) {
        title = line.substr(0, line.size() - 2);
      }
    }
    ASSERT_FALSE(title.empty()) << lines;
    std::string rows(1, '\n');
    rows.append(screen).append("\n");
    std::string expected(1, '\n');
    expected.append(Screen(title + "INTERRUPTED", width)).append("\n");
    EXPECT_NE(rows.find(expected), std::string::npos) << screen;
    EXPECT_NE(screen.find("The run was interrupted"), std::string::npos) << screen;
  }
}

}  // namespace
}  // namespace upgrade
