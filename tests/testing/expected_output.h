// The program's fixed lines, as a sysop sees them.
#pragma once

#include <cstddef>
#include <string>

namespace upgrade::testing {

inline const std::string kBanner =
    "\nFarlon BBS Data File Updater v1.12 A43\n"
    "Converts the data files of an installation to the latest layout\n\n";

// The latest data version, as a complete run leaves it in farlon.dat and as the program's lines
// name it. Written out here rather than taken from the program, so that a test compares the
// program with bytes of its own; a test of the chain checks that the two agree.
inline constexpr char kLatest[] = "1.12 A40";

inline std::string VersionLines(const std::string& version) {
  return "Current data file version.....: v" + version + "\nLatest data file revision is..: v" +
         kLatest + "\n\n";
}

// The line after a stage that failed and whose files were put back.
inline const std::string kRestored =
    "The files of this stage were restored as they were before it began\n";

// The line before the first stage when an earlier run had stopped during one and its files were
// put back.
inline const std::string kRecovered =
    "An earlier run stopped during a stage: the files of that stage were restored\n";

inline const std::string kClosing =
    "\nComplete!\n\n"
    "NOTE: Steps from UPGRADE.TXT must also be followed. You may need to perform\n"
    "      additional steps depending on the version you are upgrading from.\n";

// The columns that the lines of the dry run's report fit in when it writes to no terminal.
constexpr size_t kReportColumns = 80;

// Standard error without the summary that ends a run which converted ("upgrade: converted ...
// in 2 s: ..."), whose time is never the same twice; the summary is checked on its own.
inline std::string WithoutSummary(const std::string& err, const std::string& name = "upgrade") {
  const std::string starts[] = {name + ": converted the data from ",
                                name + ": converted the passwords held as text in "};
  std::string out;
  size_t from = 0;
  while (from < err.size()) {
    size_t end = err.find('\n', from);
    end = end == std::string::npos ? err.size() : end + 1;
    const std::string line = err.substr(from, end - from);
    bool summary = false;
    for (const std::string& start : starts) summary = summary || line.starts_with(start);
    if (!summary) out += line;
    from = end;
  }
  return out;
}

// A report whose long lines were broken at a space, each continued line indented four columns
// more than the line it continues, joined again.
inline std::string Unwrapped(const std::string& text) {
  std::string out;
  size_t base = 0;
  size_t from = 0;
  while (from < text.size()) {
    size_t end = text.find('\n', from);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(from, end - from);
    const size_t indent = line.find_first_not_of(' ');
    if (indent != std::string::npos && !out.empty() && indent == base + 4) {
      out.back() = ' ';
      out += line.substr(indent) + "\n";
    } else {
      out += line + "\n";
      base = indent == std::string::npos ? 0 : indent;
    }
    from = end + 1;
  }
  return out;
}

}  // namespace upgrade::testing
