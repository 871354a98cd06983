// Tables of test cases that hold one row for each stage of the production chain: the fault loop's
// stages, the dry run's comparison with a real run at every entry version, the journal's file
// list of every stage, the driver's stand-in chain. Such a table goes on passing when a stage is
// added that it does not know, and then no longer tests what it says; beside each one a guard test
// (suite StageTables) holds it against the chain and names it when it must learn about a stage.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "driver/chain.h"
#include "tests/testing/expected_output.h"

namespace upgrade::testing {

// The chain's latest version is the one the tests expect.
static_assert(std::string_view(kLatest) == kLatestVersion,
              "kLatest of tests/testing/expected_output.h is not the chain's latest version");

// One row of a per-stage table: the stage's entry version and, when the table holds it, the
// version the stage leaves ("" when it does not).
struct StageRow {
  std::string entry;
  std::string next;
};

// Fails, naming `table` (what it is and where it lies), for every stage of the production chain
// that `rows`, in the order of the chain, lack or hold differently, and for every row past its
// last stage.
inline void ExpectEveryStage(const std::string& table, const std::vector<StageRow>& rows) {
  const auto& stages = ProductionChain().stages;
  for (size_t i = 0; i < std::max(stages.size(), rows.size()); ++i) {
    if (i >= rows.size()) {
      ADD_FAILURE() << table << " must learn about the stage from " << stages[i].entry << " to "
                    << stages[i].next << " (stage " << i + 1 << " of the chain)";
    } else if (i >= stages.size()) {
      ADD_FAILURE() << table << " has a row for " << rows[i].entry
                    << ", past the chain's last stage";
    } else if (rows[i].entry != stages[i].entry ||
               (!rows[i].next.empty() && rows[i].next != stages[i].next)) {
      ADD_FAILURE() << table << " has " << rows[i].entry
                    << (rows[i].next.empty() ? "" : " to " + rows[i].next) << " where stage "
                    << i + 1 << " of the chain goes from " << stages[i].entry << " to "
                    << stages[i].next << ": it must learn about that stage";
    }
  }
}

}  // namespace upgrade::testing
