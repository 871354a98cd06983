// A generated installation for the transaction tests: its whole file tree as bytes, restored in
// place between runs, and compared with the nondeterministic bytes (password salts and keys,
// scan dates taken from the clock) masked.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tests/testing/child.h"
#include "tests/testing/temp_dir.h"

namespace upgrade::testing {

// Relative path (from the installation's root) -> bytes, regular files only.
using Tree = std::map<std::string, ByteVec>;

// Every regular file under `dir` (by default the current directory), by its path relative to it,
// but the log of runs, upgrade.log, which each run appends to: its tests read it themselves.
Tree Snapshot(const std::string& dir = ".");
// Makes the current directory hold exactly `tree`: extra files are removed, differing ones
// rewritten.
void Restore(const Tree& tree);
// `tree` with the bytes that differ from run to run cleared: in "users.dat" (1536-byte records)
// the password record, bytes 8 to 108; in the 9-byte file scan records of the data directory
// the scan date, bytes 5 to 8.
Tree Masked(const Tree& tree);
// The names of the files whose values (their bytes, or a digest of them) differ between two maps
// by relative path, marked "~", or that only one of them has: "-" only in `a`, "+" only in `b`.
template <typename Value>
std::string Differences(const std::map<std::string, Value>& a,
                        const std::map<std::string, Value>& b) {
  std::string out;
  for (const auto& [rel, value] : a) {
    auto it = b.find(rel);
    if (it == b.end()) {
      out += " -" + rel;
    } else if (it->second != value) {
      out += " ~" + rel;
    }
  }
  for (const auto& [rel, value] : b) {
    if (a.count(rel) == 0) out += " +" + rel;
  }
  return out;
}

// The stored version: the string at offset 0 of farlon.dat.
std::string StoredVersion();

// Runs the first `stages` stages of the chain in this process, as a run would.
void RunStages(size_t stages);

// Waits (at most ten seconds) for a file to appear, as a paused program's marker.
bool WaitForFile(const std::string& path);

// Generates a small installation at "1.10 A11" in `dir` (which it creates).
void MakeInstallation(const std::string& dir);

enum class Spelling {
  kIdentical,  // every extra base spells its path as the first one does
  kAliased,    // each spells it another way
};
// Adds to the installation in the current directory three message bases that name the files of
// its first message base, and three file bases that name those of its first file base: with the
// same spelling, or (kAliased) through an absolute path with "//", a relative path and "./" for
// the message bases' directory, and "./", "/" (after DataPath's own separator) and "../data/"
// before the file bases' name. The bases' files are the same files either way.
void AddAliasedBases(Spelling spelling);

// A test on a freshly generated installation in a temporary directory, which is the current
// directory while the test runs; `start_` holds its files as they were made.
class FreshInstallation : public ::testing::Test {
 protected:
  void SetUp() override;

  TempDir dir_;
  Tree start_;
};

}  // namespace upgrade::testing
