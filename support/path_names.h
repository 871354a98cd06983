// How the system the program runs on spells a path: which characters separate its names, and
// where its root and its last name begin. A POSIX system separates with '/' alone; Windows
// takes '\' and '/' alike and may begin a path with a drive ("C:", "C:\") or a share
// ("\\server\share\"). Paths are joined by plain concatenation everywhere (a stored directory
// ends with its separator, "C:\BBS\DATA\" as "/bbs/data/"), so only taking them apart depends on
// the system. Each function takes the style, so that either system's rules can be tested on the
// other; the default is this system's.
#pragma once

#include <cstddef>
#include <string_view>

namespace upgrade {

enum class PathStyle { kPosix, kWindows };

#ifdef _WIN32
inline constexpr PathStyle kNativePathStyle = PathStyle::kWindows;
#else
inline constexpr PathStyle kNativePathStyle = PathStyle::kPosix;
#endif

constexpr bool IsPathSeparator(char c, PathStyle style = kNativePathStyle) {
  return c == '/' || (style == PathStyle::kWindows && c == '\\');
}

// The separator this system's own paths are written with: what a directory that lacks one is
// told to end with.
constexpr char PreferredSeparator(PathStyle style = kNativePathStyle) {
  return style == PathStyle::kWindows ? '\\' : '/';
}

// The length of the path's root: "/" (POSIX; Windows too, the current drive's root), "C:" or
// "C:\" (a drive, the second relative to nothing), "\\server\share\" (a share); 0 for a
// relative path.
size_t RootLength(std::string_view path, PathStyle style = kNativePathStyle);

// Where the path's last name begins: after its last separator, or after its root (so after the
// drive of "C:users.dat"); 0 for a plain name. The part before it is the path's directory, with
// its separator.
size_t NameStart(std::string_view path, PathStyle style = kNativePathStyle);

// Whether the path names a directory as a stored directory path must: empty (the current one),
// ending with a separator, or (Windows) a drive alone. A path for which this is false is a file
// name, or a prefix of file names.
bool EndsAsDirectory(std::string_view path, PathStyle style = kNativePathStyle);

}  // namespace upgrade
