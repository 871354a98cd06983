// The program with a hook in its file layer (tests/testing/hooked_file_system.h), for tests
// only: it ends or pauses itself at a chosen file operation. The installed program has no hook.
#include "driver/upgrade.h"
#include "support/console.h"
#include "support/file_system.h"
#include "support/stop.h"
#include "tests/testing/hooked_file_system.h"

int main(int argc, char** argv) {
  upgrade::testing::HookedFileSystem hooked;
  upgrade::InstallStopHandlers();
  upgrade::Console console;
  return upgrade::RunUpgrade(hooked, upgrade::ProductionChain(), console, argc, argv);
}
