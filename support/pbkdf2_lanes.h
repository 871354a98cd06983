// The iteration loops of the paths, each in a translation unit of its own compiled for its
// instruction set. A vector path is called only once the processor is known to support it. The
// arrays are laid out as IterateLanes in pbkdf2_kernel.h describes.
#pragma once

#include <cstdint>

namespace upgrade::pbkdf2_detail {

using IterateFn = void (*)(const uint64_t* inner, const uint64_t* outer, uint64_t* u, uint64_t* t,
                           uint32_t count);

void IteratePortable(const uint64_t* inner, const uint64_t* outer, uint64_t* u, uint64_t* t,
                     uint32_t count);
void IterateAvx2(const uint64_t* inner, const uint64_t* outer, uint64_t* u, uint64_t* t,
                 uint32_t count);
void IterateAvx512(const uint64_t* inner, const uint64_t* outer, uint64_t* u, uint64_t* t,
                   uint32_t count);

}  // namespace upgrade::pbkdf2_detail
