#include "driver/upgrade.h"
#include "support/stop.h"

int main(int argc, char** argv) {
  upgrade::InstallStopHandlers();
  return upgrade::RunUpgrade(upgrade::ProductionChain(), argc, argv);
}
