/*
 * Installs stop handlers before running the upgrade, whose result becomes the exit status.
 */
#include "driver/upgrade.h"
#include "support/file_system.h"
#include "support/stop.h"

int main(int argc, char** argv) {
  upgrade::InstallStopHandlers();
  upgrade::Console console;
  return upgrade::RunUpgrade(upgrade::SystemFs(), upgrade::ProductionChain(), console, argc, argv);
}
