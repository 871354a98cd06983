// PBKDF2-HMAC-SHA-512, the password hashing of the password records, many passwords at once.
//
// The inner and outer HMAC states of a password are computed once; every further iteration is
// exactly two SHA-512 compressions of a fixed padded block, and several derivations run side by
// side in the lanes of the processor's vector registers (AVX-512: 8, AVX2: 4). The widest path
// the processor supports is chosen at run time; the portable path runs everywhere. Every path
// gives the same bytes as OpenSSL's PKCS5_PBKDF2_HMAC with SHA-512.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace upgrade {

// One derivation. `key` is filled with key.size() bytes (any length: blocks of 64 bytes are
// derived as PBKDF2 defines them). No key may overlap any job's password or salt.
struct Pbkdf2Job {
  std::span<const uint8_t> password;
  std::span<const uint8_t> salt;
  uint32_t iterations = 0;  // 1 or more
  std::span<uint8_t> key;
};

enum class Pbkdf2Path : uint8_t {
  kPortable,  // plain C++, 2 derivations interleaved
  kAvx2,      // 4 derivations in 256-bit registers
  kAvx512,    // 8 derivations in 512-bit registers
};

// Whether this processor (and its operating system) runs the path; kPortable always does.
bool Pbkdf2Supported(Pbkdf2Path path);

// The fastest path this processor supports.
Pbkdf2Path Pbkdf2Fastest();

// "portable", "avx2" or "avx512".
const char* Pbkdf2PathName(Pbkdf2Path path);

// How many derivations the path runs side by side: a batch of a multiple of this many jobs of
// the same iteration count keeps every lane busy to the end.
size_t Pbkdf2Lanes(Pbkdf2Path path);

// Derives every job's key on the calling thread, through `path` (or the fastest path). Jobs may
// differ in every length and in the iteration count. Returns false, deriving nothing, when a job
// has an iteration count of 0 or the path is not supported here.
bool Pbkdf2HmacSha512(std::span<const Pbkdf2Job> jobs);
bool Pbkdf2HmacSha512(std::span<const Pbkdf2Job> jobs, Pbkdf2Path path);

}  // namespace upgrade
