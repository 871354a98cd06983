// Conversions of the system records: themes (stage 1.12 A3), servers and events (stage 1.12 A37).
#pragma once

#include <cstdint>

#include "convert/conversion.h"

namespace upgrade {

constexpr uint32_t kRecTheme110Size = 768;
constexpr uint32_t kRecThemeSize = 576;
constexpr uint32_t kRecServer112Size = 128;
constexpr uint32_t kRecServerSize = 384;
constexpr uint32_t kRecEvent112Size = 412;
constexpr uint32_t kRecEventSize = 640;

// Converts "theme.dat" through "theme.new" and puts the result in its place. False when the run
// has to end here: "theme.dat" could not be opened, or the copy or its replacement failed; the
// old "theme.dat" is then unchanged.
bool UpdateTheme112(const Installation& inst, RunContext& run);

// Write "servers.new" and "event.new" beside the old files; the driver puts them in place.
bool Update112Servers(const Installation& inst, RunContext& run);
bool Update112Events(const Installation& inst, RunContext& run);

extern const Conversion kThemeConversion;
extern const Conversion kServersConversion;
extern const Conversion kEventsConversion;

}  // namespace upgrade
