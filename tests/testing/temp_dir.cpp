/*
 * Gives tests a scratch directory of their own and plain helpers to fill it, read it back and
 * compare it. While a TempDir lives, the process's current directory is inside it, so the relative
 * paths that tests pass to the helpers land there. SnapshotTree turns a tree into sorted text
 * lines, so two states compare with a plain equality, and it reads file contents through ReadFile.
 */
#include "tests/testing/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef _WIN32
#include <random>
#endif

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace upgrade::testing {

TempDir::TempDir() {
#ifdef _WIN32
  // No mkdtemp: a random name, created exclusively.
  std::random_device random;
  std::string made;
  // create_directory returns false for a name that already exists, so a collision just draws
  // another name.
  for (int attempt = 0; made.empty(); ++attempt) {
    if (attempt == 100) std::abort();
    const auto candidate = std::filesystem::temp_directory_path() /
                           ("upgrade-test-" + std::to_string(random()) + std::to_string(random()));
    if (std::filesystem::create_directory(candidate)) made = candidate.string();
  }
  path_ = made + "/";
#else
  std::string pattern = (std::filesystem::temp_directory_path() / "upgrade-test-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in place, so it needs a writable buffer, and
  // `made` points into `pattern`.
  char* made = mkdtemp(pattern.data());
  if (made == nullptr) std::abort();
  path_ = std::string(made) + "/";
#endif
  // Read before the change below, since the destructor returns to it.
  previous_cwd_ = std::filesystem::current_path().string();
  std::filesystem::current_path(path_);
}

TempDir::~TempDir() {
  std::filesystem::current_path(previous_cwd_);
  std::error_code ec;
  // Tests may have taken write rights away; give them back so the tree can go.
  for (auto& entry : std::filesystem::recursive_directory_iterator(path_, ec)) {
    // The iterator enters a directory only when it advances, so the rights added here come in time
    // for its contents to be listed.
    std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(path_, ec);
}

// Replaces any earlier content. A failed assertion leaves only this helper, and the calling test
// goes on.
void WriteFile(const std::string& path, const ByteVec& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}

// A file that cannot be opened gives an empty vector, the same as an empty file.
ByteVec ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return ByteVec(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool Exists(const std::string& path) {
  return access(path.c_str(), F_OK) == 0;
}

void MakeDir(const std::string& path) {
  std::filesystem::create_directories(path);
}

// `rec` must already reach past the text, since at() throws beyond its end. "ab" at 17 puts 2 at
// 17 and the letters at 18 and 19; later bytes keep their old values.
void PutString(ByteVec& rec, size_t offset, const std::string& text) {
  rec.at(offset) = static_cast<uint8_t>(text.size());
  for (size_t i = 0; i < text.size(); ++i) rec.at(offset + 1 + i) = static_cast<uint8_t>(text[i]);
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    // Steps over the line end: "a\nb\n" gives "a" and "b" with no empty last line, while "a\n\nb"
    // keeps the empty middle one.
    start = end + 1;
  }
  return lines;
}

}  // namespace upgrade::testing

namespace upgrade::testing {

TreeSnapshot SnapshotTree(const std::string& dir) {
  TreeSnapshot entries;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    const std::string path = entry.path().string();
#ifdef _WIN32
    // The kind, the time of the last write and the size, as Windows keeps them.
    std::error_code error;
    const auto status = std::filesystem::symlink_status(entry.path(), error);
    if (error) continue;
    const bool regular = std::filesystem::is_regular_file(status);
    std::string line =
        path + " kind " + std::to_string(static_cast<int>(status.type())) + " mtime " +
        std::to_string(
            std::filesystem::last_write_time(entry.path(), error).time_since_epoch().count()) +
        " size " + std::to_string(regular ? std::filesystem::file_size(entry.path(), error) : 0);
#else
    struct stat st {};
    // lstat describes a link itself, not its target; an entry that has gone since it was listed is
    // skipped.
    if (lstat(path.c_str(), &st) != 0) continue;
    if (S_ISREG(st.st_mode) && entry.path().filename() == "upgrade.log") {
      // The log of runs, which every run that gets going appends to.
      entries.push_back(path + " mode " + std::to_string(st.st_mode) + " log");
      continue;
    }
    std::string line = path + " mode " + std::to_string(st.st_mode) + " mtime " +
                       std::to_string(st.st_mtim.tv_sec) + "." +
                       std::to_string(st.st_mtim.tv_nsec) + " size " + std::to_string(st.st_size);
    const bool regular = S_ISREG(st.st_mode);
#endif
    // Links, directories and pipes have no bytes taken; opening a pipe could block.
    if (regular) {
      const ByteVec bytes = ReadFile(path);
      line += " bytes " + std::string(bytes.begin(), bytes.end());
    }
    entries.push_back(std::move(line));
  }
  // Directory iteration has no fixed order, so equal trees need sorting to compare equal.
  std::sort(entries.begin(), entries.end());
  return entries;
}

void MakeLog(const std::string& path) {
  WriteFile(path, {});
  // Sets the mode whatever the umask, because the snapshot records it: a regular file with 0644
  // shows as 33188 in decimal.
  ASSERT_EQ(chmod(path.c_str(), 0644), 0) << path;
}

}  // namespace upgrade::testing
