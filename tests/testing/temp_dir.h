// Test helpers: a temporary directory that is also the current directory while it lives, and
// small file utilities; running a built program (child.h) comes with them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/testing/child.h"

namespace upgrade::testing {

using ByteVec = std::vector<uint8_t>;

// Creates a fresh directory, changes into it, and on destruction changes back and removes it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Absolute path of the directory, ending with '/'.
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + name; }

 private:
  std::string path_;
  std::string previous_cwd_;
};

void WriteFile(const std::string& path, const ByteVec& bytes);
ByteVec ReadFile(const std::string& path);
bool Exists(const std::string& path);
void MakeDir(const std::string& path);

// A string field as stored: length byte then the characters.
void PutString(ByteVec& rec, size_t offset, const std::string& text);

// The lines of a text, without their line ends.
std::vector<std::string> Lines(const std::string& text);

}  // namespace upgrade::testing

namespace upgrade::testing {

// Every entry under a directory with its kind, permission bits, modification time and bytes:
// two equal snapshots mean that nothing was written, created, removed or touched. A regular file
// upgrade.log, the log of runs, counts by its name and mode alone: each run appends to it. A test
// that has a run leave the tree as it was makes the log first (MakeLog), as an earlier run would
// have.
using TreeSnapshot = std::vector<std::string>;
TreeSnapshot SnapshotTree(const std::string& dir);
// An empty log of runs at `path` (the data directory's upgrade.log).
void MakeLog(const std::string& path);

}  // namespace upgrade::testing
