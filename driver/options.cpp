#include "driver/options.h"

#include <string>
#include <string_view>

#include "driver/banner.h"
#include "driver/check.h"
#include "support/console.h"
#include "support/stop.h"

namespace upgrade {
namespace {

constexpr std::string_view kUsage =
    "Usage: upgrade [PASSWORD | --check | --help | --version]\n"
    "\n"
    "Converts the data files of the installation in the current directory (the\n"
    "directory that holds farlon.dat) from data version 1.10 A11 to 1.12 A40, one\n"
    "stage after the other from the stored version on. Run it with the board offline.\n"
    "The Debian package installs the command as farlon-upgrade.\n"
    "\n"
    "  (no argument)  run every conversion stage from the stored data version on\n"
    "  PASSWORD       on data at 1.12 A40: hash the user passwords once more\n"
    "                 (the word in any case)\n"
    "  --check        show what a run would do and whether it would go through;\n"
    "                 change nothing\n"
    "  -h, --help     show this text\n"
    "  --version      show the program's version, its copyright and its licence\n"
    "\n"
    "Exit status:\n"
    "  0  the data is at the latest version (or was already up to date)\n"
    "  1  the run refused to start: farlon.dat cannot be opened or is too short, it\n"
    "     names another installation (a copy) or a DataPath without its separator,\n"
    "     its data directory does not exist, another run holds the installation or\n"
    "     its data directory, or the undo journal of an earlier run cannot be used;\n"
    "     or the files of a failed stage could not all be put back (run again)\n"
    "  2  an unknown option: a first argument that begins with '-' and is none of\n"
    "     the above; nothing was read\n"
    "  3  a stage failed: its files were put back as they were and the stages\n"
    "     before it stay done; standard error says why: fix that and run again\n"
    "  4  as 0, but standard output could not be written (a full disk, an I/O\n"
    "     error): the run went on without its lines; standard error says so\n"
    "  128+n  stopped by signal n (130 for Ctrl-C, 141 for a closed pipe); the stage\n"
    "     was put back\n"
    "  --check: 0 when a run would go through (or the data is up to date), 1 when it\n"
    "  would refuse, fail or convert nothing, 128+n when signal n cut it short\n"
    "  Standard output that cannot be written is named on standard error: a run\n"
    "  that ends with another status than 0 keeps it; --help, --version and\n"
    "  --check end with 1.\n"
    "\n"
    "Free software under the MIT licence. See upgrade(1), or farlon-upgrade(1)\n"
    "where the Debian package installed it.\n";

void PrintVersion() {
  SayLine(std::string(kProgramName) + " " + kPackageVersion);
  SayLine(kCopyrightLine);
  SayLine(kLicenceLine);
}

// An option cut short by a signal (Ctrl-C, a closed pipe) ends with the signal's status, as a
// run does.
int Ended(int status) {
  return StopRequested() ? 128 + StopSignal() : status;
}

}  // namespace

std::optional<int> RunOptionWord(FileSystem& fs, const Chain& chain, int argc,
                                 const char* const* argv) {
  if (argc < 2) return std::nullopt;
  const std::string_view word = argv[1];
  if (word == "--help" || word == "-h") {
    Say(kUsage);
    return Ended(0);
  }
  if (word == "--version") {
    PrintVersion();
    return Ended(0);
  }
  if (word == "--check") {
    // A check cut short has given no verdict to act on.
    return Ended(RunCheck(fs, chain));
  }
  if (word.starts_with('-')) {
    // A mistyped option must never run the conversion that the sysop did not ask for.
    TellLine("upgrade: unrecognized option '" + std::string(word) + "'");
    TellLine("Try 'upgrade --help' for more information.");
    return 2;
  }
  return std::nullopt;
}

}  // namespace upgrade
