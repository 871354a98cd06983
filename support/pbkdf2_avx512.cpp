// Compiled with -mavx512f: eight derivations side by side in 512-bit registers, where the
// rotations are single instructions.
#include "support/pbkdf2_kernel.h"
#include "support/pbkdf2_lanes.h"

namespace upgrade::pbkdf2_detail {

using V8 = uint64_t __attribute__((vector_size(64)));

void IterateAvx512(const uint64_t* inner, const uint64_t* outer, uint64_t* u, uint64_t* t,
                   uint32_t count) {
  IterateLanes<V8, 8>(inner, outer, u, t, count);
}

}  // namespace upgrade::pbkdf2_detail
