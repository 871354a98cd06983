// Test helpers: a temporary directory that is also the current directory while it lives, and
// small file utilities.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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

struct RunResult {
  int status = -1;
  std::string out;
};

// Runs a program with arguments in the current directory; captures its standard output.
RunResult RunProgram(const std::string& program, const std::vector<std::string>& args = {});

struct StreamsResult {
  int status = -1;  // the exit status; -1 when the program did not exit (a signal ended it)
  std::string out;
  std::string err;
};

// The same, capturing standard output and standard error apart.
StreamsResult RunProgramStreams(const std::string& program,
                                const std::vector<std::string>& args = {});

// The same with standard output opened for writing on `out_path` (such as /dev/full) in place of
// a pipe; `out` stays empty.
StreamsResult RunProgramOutputTo(const std::string& out_path, const std::string& program,
                                 const std::vector<std::string>& args = {});

}  // namespace upgrade::testing

namespace upgrade::testing {

// Every entry under a directory with its kind, permission bits, modification time and bytes:
// two equal snapshots mean that nothing was written, created, removed or touched.
using TreeSnapshot = std::vector<std::string>;
TreeSnapshot SnapshotTree(const std::string& dir);

}  // namespace upgrade::testing
