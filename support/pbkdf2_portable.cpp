// The portable path: two derivations interleaved in plain 64-bit words. One SHA-512 is a long
// chain of dependent steps; a second, independent one beside it fills the processor's idle
// units, and more than two no longer fit the registers.
#include "support/pbkdf2_kernel.h"
#include "support/pbkdf2_lanes.h"

namespace upgrade::pbkdf2_detail {
namespace {

struct TwoWords {
  uint64_t x, y;

  friend TwoWords operator+(TwoWords a, TwoWords b) { return {a.x + b.x, a.y + b.y}; }
  friend TwoWords operator+(TwoWords a, uint64_t b) { return {a.x + b, a.y + b}; }
  friend TwoWords operator^(TwoWords a, TwoWords b) { return {a.x ^ b.x, a.y ^ b.y}; }
  friend TwoWords operator&(TwoWords a, TwoWords b) { return {a.x & b.x, a.y & b.y}; }
  friend TwoWords operator|(TwoWords a, TwoWords b) { return {a.x | b.x, a.y | b.y}; }
  friend TwoWords operator>>(TwoWords a, int n) { return {a.x >> n, a.y >> n}; }
  friend TwoWords operator<<(TwoWords a, int n) { return {a.x << n, a.y << n}; }
  TwoWords& operator+=(TwoWords b) { return *this = *this + b; }
  TwoWords& operator^=(TwoWords b) { return *this = *this ^ b; }
};

}  // namespace

void IteratePortable(const uint64_t* inner, const uint64_t* outer, uint64_t* u, uint64_t* t,
                     uint32_t count) {
  IterateLanes<TwoWords, 2>(inner, outer, u, t, count);
}

}  // namespace upgrade::pbkdf2_detail
