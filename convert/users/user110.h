// The 1.10 user record, as far as conversions outside the user file need it.
#pragma once

#include <cstdint>

namespace upgrade {

constexpr uint32_t kRecUser110Size = 1536;
// int32: the user's permanent index.
constexpr uint32_t kPermIdxOffset = 0;

}  // namespace upgrade
