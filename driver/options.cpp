/*
 * Turns the program's arguments into a CommandLine and answers at once the requests that only
 * print or look. RunOptions has ParseCommandLine check each word against the kOptions table, then
 * returns an exit status for a wrong argument, help, version or check. In the other cases it
 * returns an empty optional, and the caller goes on with the parsed line to undo, forget or
 * convert. The table holds the spelling of the options and the rules for combining them; only the
 * rule for the word beside --no-keep is written into the parser.
 */
#include "driver/options.h"

#include <string>
#include <string_view>

#include "driver/banner.h"
#include "driver/check.h"
#include "support/console.h"
#include "support/stop.h"
#include "support/strings.h"

namespace upgrade {
namespace {

// A row of the option table. One that leaves `combines` at 0 can stand beside no other option.
struct KnownOption {
  Option option;
  std::string_view name;   // "--check"
  std::string_view alias;  // "-h", or ""
  // The Option bits of the options this one may be given with.
  unsigned combines = 0;
  // Only beside one of `combines`.
  bool needs_other = false;
};

// A pair that may be given together needs its bit in both rows, because the parser looks only at
// the row of the later option: `--undo --force` is judged by the row of --force, `--force --undo`
// by that of --undo.
constexpr KnownOption kOptions[] = {
    {Option::kCheck, "--check", ""},
    {Option::kHelp, "--help", "-h"},
    {Option::kVersion, "--version", ""},
    {Option::kUndo, "--undo", "", static_cast<unsigned>(Option::kForce)},
    {Option::kForce, "--force", "", static_cast<unsigned>(Option::kUndo), true},
    {Option::kForget, "--forget", ""},
    {Option::kNoKeep, "--no-keep", ""},
};

const KnownOption* Find(std::string_view word) {
  for (const KnownOption& known : kOptions) {
    // Without the test for an empty alias, an empty word would match the first row that has none.
    if (word == known.name || (!known.alias.empty() && word == known.alias)) return &known;
  }
  return nullptr;
}

std::string Quoted(std::string_view word) {
  std::string quoted(1, '\'');
  quoted.append(word);
  quoted += '\'';
  return quoted;
}

// The versions are the chain's: its first entry version and the latest.
std::string Usage(const std::string& name, const Chain& chain) {
  const std::string oldest(OldestVersion(chain));
  const std::string latest(kLatestVersion);
  // The text is one expression, so each branch of the #ifdef at its end has to close the statement
  // with its own semicolon.
  return "Usage: " + name + " [--no-keep] [PASSWORD]\n       " + name +
         " --check | --undo [--force] | --forget | --help | --version\n"
         "\n"
         "Converts the data files of the installation in the current directory (the\n"
         "directory that holds farlon.dat) from data version " +
         oldest + " to " + latest +
         ", one\n"
         "stage after the other from the stored version on. Run it with the board offline.\n"
         "\n"
         "  (no argument)  run every conversion stage from the stored data version on\n"
         "  PASSWORD       on data at " +
         latest +
         ": hash the passwords that users.dat still\n"
         "                 holds as text (the word in any case); --check counts them\n"
         "  --no-keep      convert without keeping the old data in upgrade.kept\n"
         "  --check        show what a run would do, how long it would take and whether\n"
         "                 it would go through; change nothing\n"
         "  --undo         go back to the data kept in upgrade.kept by the runs so far:\n"
         "                 refused when a file has changed since, unless --force is given\n"
         "  --forget       remove the kept data once the converted data is trusted\n"
         "  -h, --help     show this text\n"
         "  --version      show the program's version, its copyright and its licence\n"
         "\n"
         "Exit status:\n"
         "  0  the data is at the latest version (or was already up to date)\n"
         "  1  the run refused to start: farlon.dat cannot be opened or is too short, it\n"
         "     names another installation (a copy) or a DataPath without its separator,\n"
         "     its data directory cannot be reached, another run holds the installation\n"
         "     or its data directory, the undo journal of an earlier run or the kept data\n"
         "     cannot be used, or the file system lacks the space to keep the old data;\n"
         "     or the files of a failed stage could not all be put back (run again);\n"
         "     --undo and --forget: nothing is kept, a file changed since (--undo)\n"
         "  2  a wrong argument: an unknown option, an option given twice or after the\n"
         "     word, a word other than PASSWORD, or a second word; nothing was read\n"
         "  3  a stage failed: its files were put back as they were and the stages\n"
         "     before it stay done; standard error says why: fix that and run again\n"
         "  4  as 0, but standard output could not be written (a full disk, an I/O\n"
         "     error): the run went on without its lines; standard error says so\n"
         "  128+n  stopped by signal n (130 for Ctrl-C, 141 for a closed pipe); the stage\n"
         "     was put back\n"
         "  --check: 0 when a run would go through (or the data is up to date), 1 when it\n"
         "  would refuse, fail or convert nothing, 128+n when signal n cut it short.\n"
         "  --help and --version: 0. Any of the three ends with 1 when its text could not\n"
         "  be written to standard output.\n"
         "\n"
#ifdef _WIN32
         // Windows has no manual pages: the page's text comes with the program.
         "Free software under the MIT licence. See upgrade.txt, the manual, beside\n"
         "upgrade.exe.\n";
#else
         "Free software under the MIT licence. See upgrade(1), or farlon-upgrade(1)\n"
         "where the Debian package installed it.\n";
#endif
}

void PrintVersion(Console& console) {
  console.SayLine(std::string(kProgramName) + " " + kPackageVersion);
  console.SayLine(kCopyrightLine);
  console.SayLine(kLicenceLine);
}

// An option cut short by a signal (Ctrl-C, a closed pipe) ends with the signal's status, as a
// run does.
int Ended(int status) {
  // The stop is looked up only after the text or the check is done, so one that came meanwhile
  // replaces even a status of 0.
  return StopRequested() ? StoppedStatus() : status;
}

}  // namespace

// Judges the words from left to right and returns the message for the first wrong one, or an empty
// optional when all are accepted. `*line` is written only on success; after an error it holds what
// it held before.
std::optional<std::string> ParseCommandLine(std::span<const char* const> args, CommandLine* line) {
  CommandLine parsed;
  for (const char* arg : args) {
    const std::string_view word = arg;
    // Nothing follows the word: a second word, or an option after it, is a slip of the sysop's
    // that must not run the conversion.
    if (parsed.password_word) return "unexpected argument " + Quoted(word);
    // A lone `-` counts as an option and is refused as unrecognized; an empty word goes on to the
    // word test below and is refused there.
    if (word.starts_with('-')) {
      const KnownOption* known = Find(word);
      if (known == nullptr) return "unrecognized option " + Quoted(word);
      const unsigned bit = static_cast<unsigned>(known->option);
      // Repeats are found by bit, not by spelling, so `-h --help` is one. This has to come before
      // the loop below: no row combines with itself, so `--check --check` would otherwise be
      // reported as a clash of --check with --check.
      if ((parsed.options & bit) != 0) return "unexpected argument " + Quoted(word);
      // For `--no-keep --check`, the bit of --no-keep is already set and the row of --check
      // combines with nothing, so the message says that '--check' cannot be given with
      // '--no-keep'.
      for (const KnownOption& other : kOptions) {
        const unsigned other_bit = static_cast<unsigned>(other.option);
        if ((parsed.options & other_bit) != 0 && (known->combines & other_bit) == 0) {
          return Quoted(word) + " cannot be given with " + Quoted(other.name);
        }
      }
      parsed.options |= bit;
      continue;
    }
    // The options print or look and take no word; the one word there is runs, with or without
    // keeping the old data.
    if ((parsed.options & ~static_cast<unsigned>(Option::kNoKeep)) != 0 ||
        StrUpper(word) != "PASSWORD") {
      return "unexpected argument " + Quoted(word);
    }
    parsed.password_word = true;
  }
  // This waits until every word is read, since in `--force --undo` the option that needs a partner
  // comes first.
  for (const KnownOption& known : kOptions) {
    if (known.needs_other && (parsed.options & static_cast<unsigned>(known.option)) != 0 &&
        (parsed.options & known.combines) == 0) {
      // The message names the first partner in table order. A row with `needs_other` set must have
      // a bit in `combines`, or this loop finds no partner and the option passes alone.
      for (const KnownOption& other : kOptions) {
        if ((known.combines & static_cast<unsigned>(other.option)) != 0) {
          return Quoted(known.name) + " is given only with " + Quoted(other.name);
        }
      }
    }
  }
  *line = parsed;
  return std::nullopt;
}

std::optional<int> RunOptions(FileSystem& fs, const Chain& chain, Console& console, int argc,
                              const char* const* argv, CommandLine* line) {
  // Skips the program's name. With an argc of 0 there is no name to skip, and the span is empty
  // and starts at argv itself; with 3 it holds the two words from argv[1] on.
  const std::span<const char* const> args(argv + (argc > 0 ? 1 : 0),
                                          argc > 1 ? static_cast<size_t>(argc - 1) : 0);
  // Parsing comes before any use of `fs`, so a wrong argument ends with 2 before this function has
  // touched the installation.
  if (const std::optional<std::string> wrong = ParseCommandLine(args, line)) {
    console.TellProblem(*wrong);
    console.TellLine("Try '" + console.ProgramName() + " --help' for more information.");
    return 2;
  }
  if (line->Has(Option::kHelp)) {
    console.Say(Usage(console.ProgramName(), chain));
    return Ended(0);
  }
  if (line->Has(Option::kVersion)) {
    PrintVersion(console);
    return Ended(0);
  }
  if (line->Has(Option::kCheck)) {
    // A check cut short has given no verdict to act on.
    return Ended(RunCheck(fs, chain, console));
  }
  // Reached with --undo, --forget, --no-keep, the word or no argument at all; `*line` tells the
  // caller which.
  return std::nullopt;
}

}  // namespace upgrade
