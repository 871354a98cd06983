// The program's lines on standard output. A title is written without a line end and flushed at
// once, so that a sysop sees which conversion is running; its result word follows on the same
// line when the conversion ends.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace upgrade {

// Where a run's lines go: standard output, for the program's own lines, and standard error, for
// what the sysop needs to know beside them (the reason a run stopped). The driver makes one for
// the process and hands it to everything that prints; a test makes one that collects both in
// strings. It keeps what belongs to the streams of one run: the first write that failed, the
// width lines are broken to, the program's name.
//
// Control characters in the text (bytes of the data: a base's FileName, a path) are written
// escaped, as \xNN (Escaped in strings.h), on both streams: a line is one line on the terminal,
// and nothing from the files reaches it as a command.
class Console {
 public:
  // The process's standard output and standard error.
  Console() = default;
  // Standard output collected in `out`, standard error in `errors`; a null one is the process's
  // own stream.
  Console(std::string* out, std::string* errors) : out_(out), errors_(errors) {}
  // Standard output collected in `out`; standard error, the width and the name as `errors_of`
  // has them (a part of the output that is not shown).
  Console(std::string* out, const Console& errors_of)
      : out_(out),
        errors_(errors_of.errors_),
        columns_(errors_of.columns_),
        program_name_(errors_of.program_name_) {}
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  // Say keeps the line ends of a text of several lines (the usage).
  void Say(std::string_view text);      // no line end
  void SayLine(std::string_view text);  // with a line end

  // The errno of the first write to standard output that failed (EPIPE for a closed pipe, ENOSPC
  // for a full disk), 0 while none has. The output after it is dropped.
  int OutputError() const { return output_error_; }

  // Writes out whatever standard output still holds, as at the end of the program, so that a
  // failure there is seen too; false when any output was lost.
  bool FlushOutput();

  // One line on standard error, for the sysop and not part of the program's output.
  void TellLine(std::string_view text);
  // TellLine of "NAME: text", the program's own name first.
  void TellProblem(std::string_view text);

  // The name the program was started as, the base name of `argv0` ("farlon-upgrade" from the
  // package, "upgrade" from a board's own install), which every usage line, hint and diagnostic
  // shows; "upgrade" until it is set, and for an empty name. A control character in it is shown
  // as '?', so that a crafted name cannot move the cursor or end a line.
  void SetProgramName(std::string_view argv0);
  const std::string& ProgramName() const { return program_name_; }

 private:
  friend class WrapLines;

  // Writes text that is already as the terminal may show it.
  void Put(std::string_view text);
  void NoteOutputError();

  std::string* out_ = nullptr;
  std::string* errors_ = nullptr;
  // From the first failed write on, the output is dropped: after a closed pipe the run goes on
  // to put its stage back and end (the pipe's signal stopped it); after a full disk or an I/O
  // error it goes on converting, since the data and not its lines is what a run is for, and its
  // status says so at the end.
  int output_error_ = 0;
  size_t columns_ = 0;  // 0: lines are written as they are
  std::string program_name_ = "upgrade";
};

// Breaks every line that `console` writes with SayLine into lines of at most `columns`
// characters, for the lifetime of the object: at the last space that fits; a word longer than a
// line is never split and stands alone on a longer one. The continued lines are indented four
// columns more than the line's own indent.
class WrapLines {
 public:
  WrapLines(Console& console, size_t columns);
  ~WrapLines();
  WrapLines(const WrapLines&) = delete;
  WrapLines& operator=(const WrapLines&) = delete;

 private:
  Console& console_;
  size_t previous_;
};

// `line` broken as WrapLines does, each piece followed by a line end.
std::string Wrapped(std::string_view line, size_t columns);

// The width of the terminal that standard output writes to; 0 when it writes to none (a file,
// a pipe) or the terminal does not tell.
size_t OutputColumns();

}  // namespace upgrade
