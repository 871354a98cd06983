// The command line. Every argument is looked at before anything is read or locked: each option
// stands alone or beside the options it combines with, the one word is PASSWORD (in any case),
// and nothing follows the word. Anything else is refused as a wrong argument.
//
// The parser is the program's own rather than getopt_long: getopt_long takes any unambiguous
// start of a long option for the option ("--che" for --check), so a mistyped word could still run
// something; it reorders the arguments unless told not to, keeps its state in globals that a test
// has to reset, and prints its own messages. The program matches each option exactly, in one
// table that also says which options go together.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "driver/chain.h"
#include "support/console.h"
#include "support/file_system.h"

namespace upgrade {

// The options, each one bit of CommandLine::options.
enum class Option : unsigned {
  kCheck = 1u << 0,
  kHelp = 1u << 1,
  kVersion = 1u << 2,
};

struct CommandLine {
  unsigned options = 0;  // the Option bits given
  bool password_word = false;

  bool Has(Option option) const { return (options & static_cast<unsigned>(option)) != 0; }
};

// What is wrong with the arguments (argv[1] on), as the line that names it ("unexpected argument
// 'x'", "unrecognized option '--dry-run'"), or nothing with `*line` filled in.
std::optional<std::string> ParseCommandLine(std::span<const char* const> args, CommandLine* line);

// Runs the option that the command line names (--help, --version, --check), its text on
// `console`, and returns its exit status; 2 for a wrong argument, refused on standard error with
// the hint to --help. Nothing for a run (no argument, or the PASSWORD word), with `*line` filled
// in.
std::optional<int> RunOptions(FileSystem& fs, const Chain& chain, Console& console, int argc,
                              const char* const* argv, CommandLine* line);

}  // namespace upgrade
