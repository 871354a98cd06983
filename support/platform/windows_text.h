// The program's text is UTF-8; Windows' wide calls take and give UTF-16. Shared by the Windows
// implementations of the seams.
#pragma once

// clang-format off
#include <windows.h>
// clang-format on

#include <climits>
#include <string>
#include <string_view>

namespace upgrade {

// `text` as UTF-16; false when it is not valid UTF-8 (no name is guessed from broken bytes).
inline bool ToWide(std::string_view text, std::wstring* wide) {
  wide->clear();
  if (text.empty()) return true;
  if (text.size() > INT_MAX) return false;
  const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                    static_cast<int>(text.size()), nullptr, 0);
  if (n <= 0) return false;
  wide->resize(static_cast<size_t>(n));
  return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                             static_cast<int>(text.size()), wide->data(), n) == n;
}

// `wide` as UTF-8; a lone surrogate becomes U+FFFD.
inline std::string ToUtf8(std::wstring_view wide) {
  if (wide.empty() || wide.size() > INT_MAX) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr,
                                    0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string text(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), n,
                      nullptr, nullptr);
  return text;
}

}  // namespace upgrade
