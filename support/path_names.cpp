#include "support/path_names.h"

namespace upgrade {
namespace {

bool IsDriveLetter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// The length of a drive prefix "C:", or 0.
size_t DriveLength(std::string_view path) {
  return path.size() >= 2 && IsDriveLetter(path[0]) && path[1] == ':' ? 2 : 0;
}

}  // namespace

size_t RootLength(std::string_view path, PathStyle style) {
  if (style == PathStyle::kPosix) return !path.empty() && path[0] == '/' ? 1 : 0;
  const auto sep = [](char c) { return IsPathSeparator(c, PathStyle::kWindows); };
  if (const size_t drive = DriveLength(path); drive > 0) {
    return path.size() > drive && sep(path[drive]) ? drive + 1 : drive;
  }
  if (path.size() >= 2 && sep(path[0]) && sep(path[1])) {
    // "\\server\share\": the server's name and the share's, each with its separator (the second
    // may be missing at the end of the path). "\\?\C:\" is a share-like root of the same form.
    size_t at = 2;
    for (int names = 0; names < 2 && at < path.size(); ++names) {
      while (at < path.size() && !sep(path[at])) ++at;
      if (at < path.size()) ++at;
    }
    return at;
  }
  return !path.empty() && sep(path[0]) ? 1 : 0;
}

size_t NameStart(std::string_view path, PathStyle style) {
  const size_t root = RootLength(path, style);
  for (size_t at = path.size(); at > root; --at) {
    if (IsPathSeparator(path[at - 1], style)) return at;
  }
  return root;
}

bool EndsAsDirectory(std::string_view path, PathStyle style) {
  return path.empty() || IsPathSeparator(path.back(), style) ||
         (style == PathStyle::kWindows && DriveLength(path) == path.size());
}

}  // namespace upgrade
