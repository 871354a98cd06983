// The portable path: two derivations side by side in a pair of 64-bit words. The pair is a GCC
// vector of two words, which the compiler keeps in one 128-bit register on targets that have
// them (SSE2 is part of every x86-64, NEON of every AArch64) and splits into plain words on the
// others, so the same source is right everywhere and needs no instruction-set flag.
//
// The loop is written for the baseline x86-64 register file rather than taken from the generic
// kernel: SSE2 has no rotation and only two-operand instructions, so the count of instructions,
// copies included, is what sets the speed. Hence the shift chains in the sigma functions, a
// majority function that reuses the XOR of the round before, and the fixed padded block spelled
// out so that its constant words fold into the round constants.
#include "support/pbkdf2_kernel.h"
#include "support/pbkdf2_lanes.h"

namespace upgrade::pbkdf2_detail {
namespace {

using Pair = uint64_t __attribute__((vector_size(16)));

[[gnu::always_inline]] inline Pair PairOf(uint64_t c) {
  return Pair{c, c};
}

// Every round constant twice over, so that one aligned load gives a round the constant of both
// lanes.
struct PairConstants {
  alignas(16) uint64_t words[2 * 80];
};

constexpr PairConstants MakePairConstants() {
  PairConstants k{};
  for (int i = 0; i < 80; ++i) k.words[2 * i] = k.words[2 * i + 1] = kSha512K[i];
  return k;
}

constexpr PairConstants kPairK = MakePairConstants();

[[gnu::always_inline]] inline Pair RoundConstant(int i) {
  Pair k;
  __builtin_memcpy(&k, &kPairK.words[2 * i], sizeof k);
  return k;
}

// Without a rotation each rotate costs two shifts, an OR and a copy of its input. Right shifts
// compose (x >> a >> b is x >> (a + b)) and distribute over XOR, as left shifts do, so the
// three rotations of a sigma become one chain of right shifts and one of left shifts from a
// single input: the same shifts, and two copies in place of six.
//
// ROTR 28 ^ ROTR 34 ^ ROTR 39.
[[gnu::always_inline]] inline Pair BigSigma0(Pair a) {
  return ((((a >> 5) ^ a) >> 6 ^ a) >> 28) ^ ((((a << 6) ^ a) << 5 ^ a) << 25);
}

// ROTR 14 ^ ROTR 18 ^ ROTR 41.
[[gnu::always_inline]] inline Pair BigSigma1(Pair e) {
  return ((((e >> 23) ^ e) >> 4 ^ e) >> 14) ^ ((((e << 4) ^ e) << 23 ^ e) << 23);
}

// ROTR 1 ^ ROTR 8 ^ SHR 7.
[[gnu::always_inline]] inline Pair SmallSigma0(Pair x) {
  return ((((x >> 1) ^ x) >> 6 ^ x) >> 1) ^ (((x << 7) ^ x) << 56);
}

// ROTR 19 ^ ROTR 61 ^ SHR 6.
[[gnu::always_inline]] inline Pair SmallSigma1(Pair x) {
  return ((((x >> 42) ^ x) >> 13 ^ x) >> 6) ^ (((x << 42) ^ x) << 3);
}

// Round r of the compression, with the working variables a..h held in s[] rotated by r places
// (no copies between rounds) and `kw` the round constant plus the message word. Maj(a, b, c) is
// b ^ ((a ^ b) & (b ^ c)), and b ^ c is the a ^ b of the round before, kept in `ab`.
[[gnu::always_inline]] inline void Round(Pair* s, int r, Pair kw, Pair& ab) {
  const Pair a = s[(0 - r) & 7];
  const Pair b = s[(1 - r) & 7];
  Pair& d = s[(3 - r) & 7];
  const Pair e = s[(4 - r) & 7];
  const Pair f = s[(5 - r) & 7];
  const Pair g = s[(6 - r) & 7];
  Pair& h = s[(7 - r) & 7];
  const Pair t1 = h + kw + (g ^ (e & (f ^ g))) + BigSigma1(e);
  const Pair a_xor_b = a ^ b;
  const Pair t2 = BigSigma0(a) + (b ^ (a_xor_b & ab));
  ab = a_xor_b;
  d += t1;
  h = t1 + t2;
}

// The next word of the message schedule, in place in its 16-word ring.
[[gnu::always_inline]] inline void Schedule(Pair* w, int i) {
  w[i & 15] += SmallSigma1(w[(i - 2) & 15]) + w[(i - 7) & 15] + SmallSigma0(w[(i - 15) & 15]);
}

// A key state: the state after the key block, and what the first round makes of it before its
// message word is added (the new a and e less that word), the same in every compression.
struct KeyState {
  Pair state[8];
  Pair a0, e0;
};

KeyState MakeKeyState(const uint64_t* words) {
  KeyState key;
  for (int i = 0; i < 8; ++i) __builtin_memcpy(&key.state[i], words + 2 * i, sizeof(Pair));
  Pair s[8];
  for (int i = 0; i < 8; ++i) s[i] = key.state[i];
  Pair ab = s[1] ^ s[2];
  Round(s, 0, PairOf(kSha512K[0]), ab);
  key.a0 = s[7];
  key.e0 = s[3];
  return key;
}

// The hash of a 128-byte key block followed by a 64-byte message: one compression of the
// message in its fixed padded block (the bit count is 1536).
[[gnu::always_inline]] inline void HashAfterKeyBlock(const KeyState& key, const Pair message[8],
                                                     Pair out[8]) {
  // The padding: words 8 to 15 of every block are these constants, so the first 16 rounds and
  // the first 16 words of the schedule are unrolled for the compiler to fold them.
  constexpr uint64_t kPadding[8] = {0x8000000000000000, 0, 0, 0, 0, 0, 0, (128 + 64) * 8};
  Pair s[8];
  Pair w[16];
  // Round 0 is the key state's plus the first message word; round 1 finds a in s[7], e in s[3].
#pragma GCC unroll 8
  for (int i = 0; i < 8; ++i) s[i] = key.state[i];
  w[0] = message[0];
  s[7] = key.a0 + w[0];
  s[3] = key.e0 + w[0];
  Pair ab = s[0] ^ s[1];
#pragma GCC unroll 8
  for (int i = 1; i < 8; ++i) {
    w[i] = message[i];
    Round(s, i, w[i] + kSha512K[i], ab);
  }
#pragma GCC unroll 8
  for (int i = 8; i < 16; ++i) {
    w[i] = PairOf(kPadding[i - 8]);
    Round(s, i, PairOf(kSha512K[i] + kPadding[i - 8]), ab);
  }
#pragma GCC unroll 16
  for (int i = 16; i < 32; ++i) {
    Schedule(w, i);
    Round(s, i, w[i & 15] + kSha512K[i], ab);
  }
  // The other 48 rounds as a loop of 16: the unrolled copy of all 80 would no longer fit the
  // processor's caches of decoded instructions.
#pragma GCC unroll 1
  for (int j = 32; j < 80; j += 16) {
#pragma GCC unroll 16
    for (int i = 0; i < 16; ++i) {
      Schedule(w, i);
      Round(s, i, w[i] + RoundConstant(j + i), ab);
    }
  }
#pragma GCC unroll 8
  for (int i = 0; i < 8; ++i) out[i] = key.state[i] + s[i];
}

}  // namespace

void IteratePortable(const uint64_t* inner, const uint64_t* outer, uint64_t* u, uint64_t* t,
                     uint32_t count) {
  const KeyState inner_key = MakeKeyState(inner);
  const KeyState outer_key = MakeKeyState(outer);
  Pair uv[8], tv[8];
  for (int i = 0; i < 8; ++i) {
    __builtin_memcpy(&uv[i], u + 2 * i, sizeof(Pair));
    __builtin_memcpy(&tv[i], t + 2 * i, sizeof(Pair));
  }
  // One compression per pass, the inner and the outer in turn, as in the generic kernel.
  Pair inner_hash[8];
#pragma GCC unroll 1
  for (uint64_t n = 0; n < uint64_t{2} * count; ++n) {
    const bool outer_pass = (n & 1) != 0;
    HashAfterKeyBlock(outer_pass ? outer_key : inner_key, outer_pass ? inner_hash : uv,
                      outer_pass ? uv : inner_hash);
    if (outer_pass) {
      for (int i = 0; i < 8; ++i) tv[i] ^= uv[i];
    }
  }
  for (int i = 0; i < 8; ++i) {
    __builtin_memcpy(u + 2 * i, &uv[i], sizeof(Pair));
    __builtin_memcpy(t + 2 * i, &tv[i], sizeof(Pair));
  }
}

}  // namespace upgrade::pbkdf2_detail
