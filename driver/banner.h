// The program's name and version as the sysop sees them: the banner of every run and the
// --version text.
#pragma once

#include <string_view>

#include "support/console.h"

namespace upgrade {

constexpr const char* kProgramName = "upgrade";
// The version as the Debian package spells it (its version field and file name), which --version
// shows: the banner's "1.12 A43" in lower case without its space.
constexpr const char* kPackageVersion = "1.12a43";
constexpr const char* kCopyrightLine = "Copyright (C) 2026 the upgrade developers";
constexpr const char* kLicenceLine =
    "License MIT: free to use, copy, change and share; it comes with no warranty";
constexpr const char* kProductLine = "Farlon BBS Data File Updater v1.12 A43";
constexpr const char* kNoticeLine =
    "Converts the data files of an installation to the latest layout";

// True when `package` is the version at the end of `product` ("v1.12 A43") in lower case without
// its spaces, so that the two spellings cannot drift apart.
constexpr bool SameVersionSpelled(std::string_view product, std::string_view package) {
  std::string_view version = product.substr(product.rfind('v') + 1);
  for (char c : version) {
    if (c == ' ') continue;
    const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    if (package.empty() || package.front() != lower) return false;
    package.remove_prefix(1);
  }
  return package.empty();
}
static_assert(SameVersionSpelled(kProductLine, kPackageVersion));

// Prints the empty line, the product line, the notice and the empty line that open every run.
inline void PrintBanner(Console& console) {
  console.SayLine("");
  console.SayLine(kProductLine);
  console.SayLine(kNoticeLine);
  console.SayLine("");
}

}  // namespace upgrade
