/*
 * Runs a table of path spellings through RootLength, NameStart and EndsAsDirectory, then checks
 * the separator characters by themselves. The style goes in with each call, so both systems'
 * readings are checked on whichever system runs the tests. The paths are only read as text and
 * need not exist.
 */
#include "support/path_names.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace upgrade {
namespace {

struct Spelling {
  std::string_view path;
  PathStyle style;
  // Includes the separator that ends the root: "C:\" gives 3 where "C:" gives 2, and
  // "\\server\bbs\" gives 13 where the bare share gives 12.
  size_t root;        // RootLength
  // An offset into the path, equal to its length when no name follows: "/bbs/data/" has 10
  // characters and gives 10.
  size_t name;        // NameStart
  // Not the same as having no last name: "\\server\bbs" has its name start at its end, 12, and is
  // still false.
  bool as_directory;  // EndsAsDirectory
};

constexpr PathStyle kPosix = PathStyle::kPosix;
constexpr PathStyle kWindows = PathStyle::kWindows;

// Each path as either system reads it: the separators it takes, its root and where its last name
// begins. A backslash is a character of a name on POSIX systems.
TEST(PathNames, RootNameAndDirectoryOfEachSpelling) {
  const Spelling cases[] = {
      {"", kPosix, 0, 0, true},
      {"users.dat", kPosix, 0, 0, false},
      {"/bbs/data/", kPosix, 1, 10, true},
      {"/bbs/data/users.dat", kPosix, 1, 10, false},
      {"/bbs/data/fl_", kPosix, 1, 10, false},
      {"/", kPosix, 1, 1, true},
      {"data/", kPosix, 0, 5, true},
      {"C:\\BBS\\DATA\\", kPosix, 0, 0, false},
      {"C:\\BBS\\DATA\\users.dat", kPosix, 0, 0, false},
      {"C:/BBS/DATA/", kPosix, 0, 12, true},

      {"", kWindows, 0, 0, true},
      {"users.dat", kWindows, 0, 0, false},
      {"C:\\BBS\\DATA\\", kWindows, 3, 12, true},
      {"C:\\BBS\\DATA\\users.dat", kWindows, 3, 12, false},
      {"C:\\BBS\\DATA", kWindows, 3, 7, false},
      {"c:/bbs/data/", kWindows, 3, 12, true},
      {"C:\\BBS/DATA\\users.dat", kWindows, 3, 12, false},
      {"C:\\", kWindows, 3, 3, true},
      {"C:", kWindows, 2, 2, true},
      {"C:users.dat", kWindows, 2, 2, false},
      {"C:DATA\\", kWindows, 2, 7, true},
      {"\\BBS\\DATA\\", kWindows, 1, 10, true},
      {"/bbs/data/users.dat", kWindows, 1, 10, false},
      {"\\\\server\\bbs\\data\\users.dat", kWindows, 13, 18, false},
      {"\\\\server\\bbs", kWindows, 12, 12, false},
      {"\\\\?\\C:\\BBS\\users.dat", kWindows, 7, 11, false},
      {"DATA\\", kWindows, 0, 5, true},
      {"1:\\x", kWindows, 0, 3, false},
  };
  for (const Spelling& c : cases) {
    // The same spelling occurs under both styles, so the label names the style too.
    const std::string label =
        std::string(c.path) + (c.style == kWindows ? " on Windows" : " on POSIX");
    EXPECT_EQ(RootLength(c.path, c.style), c.root) << label;
    EXPECT_EQ(NameStart(c.path, c.style), c.name) << label;
    EXPECT_EQ(EndsAsDirectory(c.path, c.style), c.as_directory) << label;
  }
}

TEST(PathNames, SeparatorsOfEachSystem) {
  EXPECT_TRUE(IsPathSeparator('/', kPosix));
  EXPECT_FALSE(IsPathSeparator('\\', kPosix));
  EXPECT_TRUE(IsPathSeparator('/', kWindows));
  EXPECT_TRUE(IsPathSeparator('\\', kWindows));
  // A colon ends a drive prefix without being a separator: "C:users.dat" has its name at 2 because
  // the root ends there.
  EXPECT_FALSE(IsPathSeparator(':', kWindows));
  EXPECT_EQ(PreferredSeparator(kPosix), '/');
  EXPECT_EQ(PreferredSeparator(kWindows), '\\');
}

}  // namespace
}  // namespace upgrade
