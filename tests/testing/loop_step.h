// How far apart the operations are at which the long loops (crash, power cut, swaps, faults)
// stop a run. Every operation in the release build's tests; the sanitizer, clang and emulated
// builds, whose runs cost several times as much, set UPGRADE_LOOP_STEP in their test presets and
// take every n-th, so that the whole test command still fits its time on two cores while those
// builds still meet every kind of operation of every stage.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>

namespace upgrade::testing {

inline uint64_t LoopStep() {
  static const uint64_t step = [] {
    const char* text = std::getenv("UPGRADE_LOOP_STEP");
    if (text == nullptr) return uint64_t{1};
    const unsigned long long value = std::strtoull(text, nullptr, 10);
    return value == 0 ? uint64_t{1} : static_cast<uint64_t>(value);
  }();
  return step;
}

}  // namespace upgrade::testing
