// Compiled with -mavx2: four derivations side by side in 256-bit registers.
#include "support/pbkdf2_kernel.h"
#include "support/pbkdf2_lanes.h"

namespace upgrade::pbkdf2_detail {

using V4 = uint64_t __attribute__((vector_size(32)));

void IterateAvx2(const uint64_t* inner, const uint64_t* outer, uint64_t* u, uint64_t* t,
                 uint32_t count) {
  IterateLanes<V4, 4>(inner, outer, u, t, count);
}

}  // namespace upgrade::pbkdf2_detail
