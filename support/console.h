// The program's lines on standard output. A title is written without a line end and flushed at
// once, so that a sysop sees which conversion is running; its result word follows on the same
// line when the conversion ends.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace upgrade {

// Control characters in the text (bytes of the data: a base's FileName, a path) are written
// escaped, as \xNN (Escaped in strings.h), on both streams: a line is one line on the terminal,
// and nothing from the files reaches it as a command. Say keeps the line ends of a text of
// several lines (the usage).
void Say(std::string_view text);      // no line end
void SayLine(std::string_view text);  // with a line end

// The errno of the first write to standard output that failed (EPIPE for a closed pipe, ENOSPC
// for a full disk), 0 while none has. The output after it is dropped.
int OutputError();

// Writes out whatever standard output still holds, as at the end of the program, so that a
// failure there is seen too; false when any output was lost.
bool FlushOutput();

// Breaks every line that SayLine writes into lines of at most `columns` characters, for the
// lifetime of the object: at the last space that fits; a word longer than a line is never split
// and stands alone on a longer one. The continued lines are indented four columns more than the
// line's own indent.
class WrapLines {
 public:
  explicit WrapLines(size_t columns);
  ~WrapLines();
  WrapLines(const WrapLines&) = delete;
  WrapLines& operator=(const WrapLines&) = delete;

 private:
  size_t previous_;
};

// `line` broken as WrapLines does, each piece followed by a line end.
std::string Wrapped(std::string_view line, size_t columns);

// The width of the terminal that standard output writes to; 0 when it writes to none (a file,
// a pipe) or the terminal does not tell.
size_t OutputColumns();

// One line on standard error, for the sysop and not part of the program's output (the reason a
// run stopped). Collected in the sink of CaptureErrors while one exists.
void TellLine(std::string_view text);

// The name the program was started as, the base name of `argv0` ("farlon-upgrade" from the
// package, "upgrade" from a board's own install), which every usage line, hint and diagnostic
// shows; "upgrade" until it is set, and for an empty name. A control character in it is shown
// as '?', so that a crafted name cannot move the cursor or end a line.
void SetProgramName(std::string_view argv0);
const std::string& ProgramName();

// TellLine of "NAME: text", the program's own name first.
void TellProblem(std::string_view text);

class CaptureErrors {
 public:
  explicit CaptureErrors(std::string& sink);
  ~CaptureErrors();
  CaptureErrors(const CaptureErrors&) = delete;
  CaptureErrors& operator=(const CaptureErrors&) = delete;

 private:
  std::string* previous_;
};

// Collects the output in `sink` instead of writing it to standard output (tests), for the
// lifetime of the object.
class CaptureOutput {
 public:
  explicit CaptureOutput(std::string& sink);
  ~CaptureOutput();
  CaptureOutput(const CaptureOutput&) = delete;
  CaptureOutput& operator=(const CaptureOutput&) = delete;

 private:
  std::string* previous_;
};

}  // namespace upgrade
