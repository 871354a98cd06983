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

void Console::NoteOutputError() {
  // A stream that failed without a system error still lost the text.
  if (output_error_ == 0) output_error_ = errno != 0 ? errno : EIO;
}

void Console::Put(std::string_view text) {
  if (out_ != nullptr) {
    out_->append(text);
    return;
  }
  EraseProgress();
  if (output_error_ != 0) return;
  NoteOutput(text);
  errno = 0;
  const size_t written = std::fwrite(text.data(), 1, text.size(), stdout);
  if (written != text.size() || std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
    NoteOutputError();
  }
}

void Console::Say(std::string_view text) {
  Put(Escaped(text, /*keep_line_ends=*/true));
}

bool Console::FlushOutput() {
  if (out_ != nullptr) return true;
  if (output_error_ != 0) return false;
  errno = 0;
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) NoteOutputError();
  return output_error_ == 0;
}

void Console::SayLine(std::string_view text) {
  std::string line = Escaped(text);
  if (columns_ != 0) {
    Put(Wrapped(line, columns_));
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

WrapLines::WrapLines(Console& console, size_t columns)
    : console_(console), previous_(console.columns_) {
  console_.columns_ = columns;
}

WrapLines::~WrapLines() {
  console_.columns_ = previous_;
}

void Console::TellLine(std::string_view text) {
  std::string line = Escaped(text);
  line += '\n';
  if (errors_ != nullptr) {
    errors_->append(line);
    return;
  }
  EraseProgress();
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void Console::SetProgramName(std::string_view argv0) {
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
  program_name_ = std::move(name);
}

void Console::TellProblem(std::string_view text) {
  TellLine(program_name_ + ": " + std::string(text));
}

}  // namespace upgrade
