#include "driver/upgrade.h"

int main(int argc, char** argv) {
  return upgrade::RunUpgrade(upgrade::ProductionChain(), argc, argv);
}
