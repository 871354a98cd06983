#include "support/console.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <utility>

#include "support/path_names.h"
#include "support/platform/process.h"
#include "support/progress.h"
#include "support/strings.h"

namespace upgrade {
namespace {
std::string* g_sink = nullptr;
std::string* g_error_sink = nullptr;
// The errno of the first write to standard output that failed, 0 while none has. From then on
// the output is dropped: after a closed pipe the run goes on to put its stage back and end (the
// pipe's signal stopped it); after a full disk or an I/O error it goes on converting, since the
// data and not its lines is what a run is for, and its status says so at the end.
int g_output_error = 0;
size_t g_columns = 0;  // 0: lines are written as they are

void NoteOutputError() {
  // A stream that failed without a system error still lost the text.
  if (g_output_error == 0) g_output_error = errno != 0 ? errno : EIO;
}

// Writes text that is already as the terminal may show it.
void Put(std::string_view text) {
  if (g_sink != nullptr) {
    g_sink->append(text);
    return;
  }
  EraseProgress();
  if (g_output_error != 0) return;
  NoteOutput(text);
  errno = 0;
  const size_t written = std::fwrite(text.data(), 1, text.size(), stdout);
  if (written != text.size() || std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
    NoteOutputError();
  }
}

}  // namespace

void Say(std::string_view text) {
  Put(Escaped(text, /*keep_line_ends=*/true));
}

int OutputError() {
  return g_output_error;
}

bool FlushOutput() {
  if (g_sink != nullptr) return true;
  if (g_output_error != 0) return false;
  errno = 0;
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) NoteOutputError();
  return g_output_error == 0;
}

void SayLine(std::string_view text) {
  std::string line = Escaped(text);
  if (g_columns != 0) {
    Put(Wrapped(line, g_columns));
    return;
  }
  line += '\n';
  Put(line);
}

namespace {

// Characters are counted as UTF-8 code points, and a line is never broken inside one.
bool Continues(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

size_t Columns(std::string_view text) {
  size_t n = 0;
  for (char c : text) n += Continues(c) ? 0u : 1u;
  return n;
}

// The byte length of the longest start of `text` that fills at most `columns` columns.
size_t Fitting(std::string_view text, size_t columns) {
  size_t n = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (!Continues(text[i]) && n++ == columns) return i;
  }
  return text.size();
}

}  // namespace

std::string Wrapped(std::string_view line, size_t columns) {
  std::string out;
  const size_t indent = std::min(line.find_first_not_of(' '), line.size());
  const std::string more(std::min(indent + 4, columns / 2), ' ');
  std::string_view rest = line;
  bool first = true;
  while (true) {
    const std::string_view lead = first ? std::string_view() : std::string_view(more);
    if (Columns(lead) + Columns(rest) <= columns) {
      out.append(lead).append(rest).append("\n");
      return out;
    }
    const size_t room = columns - Columns(lead);
    const size_t fit = Fitting(rest, room);
    // The last space that fits, past the indent; none: a word longer than the line (a long
    // path) stays whole on a line of its own, since half a path on each of two lines reads as
    // two names, and the line breaks at the space after it.
    const size_t keep_from = first ? indent : 0;
    size_t cut = rest.substr(0, fit + 1).rfind(' ');
    if (cut == std::string_view::npos || cut <= keep_from) {
      cut = rest.find(' ', std::max(fit, keep_from + 1));
      if (cut == std::string_view::npos) {
        out.append(lead).append(rest).append("\n");
        return out;
      }
    }
    const size_t skip = 1;
    out.append(lead).append(rest.substr(0, cut)).append("\n");
    rest = rest.substr(cut + skip);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    first = false;
  }
}

size_t OutputColumns() {
  return TerminalColumns(StandardStream::kOutput);
}

WrapLines::WrapLines(size_t columns) : previous_(g_columns) {
  g_columns = columns;
}

WrapLines::~WrapLines() {
  g_columns = previous_;
}

void TellLine(std::string_view text) {
  std::string line = Escaped(text);
  line += '\n';
  if (g_error_sink != nullptr) {
    g_error_sink->append(line);
    return;
  }
  EraseProgress();
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

namespace {
std::string& StoredProgramName() {
  static std::string name = "upgrade";
  return name;
}
}  // namespace

void SetProgramName(std::string_view argv0) {
  std::string_view base = argv0.substr(NameStart(argv0));
  // Windows names the program by its file, upgrade.exe; its messages name the command.
  if (constexpr std::string_view kExe = ".exe";
      kNativePathStyle == PathStyle::kWindows && base.size() > kExe.size() &&
      StrUpper(base.substr(base.size() - kExe.size())) == ".EXE") {
    base.remove_suffix(kExe.size());
  }
  if (base.empty()) base = "upgrade";
  std::string name(base);
  for (char& c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) c = '?';
  }
  StoredProgramName() = std::move(name);
}

const std::string& ProgramName() {
  return StoredProgramName();
}

void TellProblem(std::string_view text) {
  TellLine(ProgramName() + ": " + std::string(text));
}

CaptureErrors::CaptureErrors(std::string& sink) : previous_(g_error_sink) {
  g_error_sink = &sink;
}

CaptureErrors::~CaptureErrors() {
  g_error_sink = previous_;
}

CaptureOutput::CaptureOutput(std::string& sink) : previous_(g_sink) {
  g_sink = &sink;
}

CaptureOutput::~CaptureOutput() {
  g_sink = previous_;
}

}  // namespace upgrade
