// The SHA-512 compression and the PBKDF2 iteration loop, written once over a lane type: a pair of
// plain uint64_t for the portable path, a GCC vector of 4 or 8 of them for the vector paths. Each
// translation unit that includes this file compiles it for its own instruction set; the
// anonymous namespace keeps those copies apart, so that the linker can never hand the portable
// path a function compiled for AVX-512. Include nothing here that has inline functions of its
// own, for the same reason.
#pragma once

#include <cstdint>

namespace upgrade {
namespace {

// The round constants of SHA-512.
constexpr uint64_t kSha512K[80] = {
    0x428a2f98d728ae22, 0x7137449123ef65cd, 0xb5c0fbcfec4d3b2f, 0xe9b5dba58189dbbc,
    0x3956c25bf348b538, 0x59f111f1b605d019, 0x923f82a4af194f9b, 0xab1c5ed5da6d8118,
    0xd807aa98a3030242, 0x12835b0145706fbe, 0x243185be4ee4b28c, 0x550c7dc3d5ffb4e2,
    0x72be5d74f27b896f, 0x80deb1fe3b1696b1, 0x9bdc06a725c71235, 0xc19bf174cf692694,
    0xe49b69c19ef14ad2, 0xefbe4786384f25e3, 0x0fc19dc68b8cd5b5, 0x240ca1cc77ac9c65,
    0x2de92c6f592b0275, 0x4a7484aa6ea6e483, 0x5cb0a9dcbd41fbd4, 0x76f988da831153b5,
    0x983e5152ee66dfab, 0xa831c66d2db43210, 0xb00327c898fb213f, 0xbf597fc7beef0ee4,
    0xc6e00bf33da88fc2, 0xd5a79147930aa725, 0x06ca6351e003826f, 0x142929670a0e6e70,
    0x27b70a8546d22ffc, 0x2e1b21385c26c926, 0x4d2c6dfc5ac42aed, 0x53380d139d95b3df,
    0x650a73548baf63de, 0x766a0abb3c77b2a8, 0x81c2c92e47edaee6, 0x92722c851482353b,
    0xa2bfe8a14cf10364, 0xa81a664bbc423001, 0xc24b8b70d0f89791, 0xc76c51a30654be30,
    0xd192e819d6ef5218, 0xd69906245565a910, 0xf40e35855771202a, 0x106aa07032bbd1b8,
    0x19a4c116b8d2d0c8, 0x1e376c085141ab53, 0x2748774cdf8eeb99, 0x34b0bcb5e19b48a8,
    0x391c0cb3c5c95a63, 0x4ed8aa4ae3418acb, 0x5b9cca4f7763e373, 0x682e6ff3d6b2b8a3,
    0x748f82ee5defb2fc, 0x78a5636f43172f60, 0x84c87814a1f0ab72, 0x8cc702081a6439ec,
    0x90befffa23631e28, 0xa4506cebde82bde9, 0xbef9a3f7b2c67915, 0xc67178f2e372532b,
    0xca273eceea26619c, 0xd186b8c721c0c207, 0xeada7dd6cde0eb1e, 0xf57d4f7fee6ed178,
    0x06f067aa72176fba, 0x0a637dc5a2c898a6, 0x113f9804bef90dae, 0x1b710b35131c471b,
    0x28db77f523047d84, 0x32caab7b40c72493, 0x3c9ebe0a15c9bebc, 0x431d67c49c100d4c,
    0x4cc5d4becb3e42b6, 0x597f299cfc657e2a, 0x5fcb6fab3ad6faec, 0x6c44198c4a475817,
};

template <typename V>
[[gnu::always_inline]] inline V Splat(uint64_t c) {
  V v = {};
  return v + c;
}

template <int N, typename V>
[[gnu::always_inline]] inline V Rotr(V x) {
  return (x >> N) | (x << (64 - N));
}

// Compresses the 16 message words `w` (used as the schedule, so overwritten) into `s`.
template <typename V>
[[gnu::always_inline]] inline void Compress(V s[8], V w[16]) {
  V a = s[0], b = s[1], c = s[2], d = s[3], e = s[4], f = s[5], g = s[6], h = s[7];
#pragma GCC unroll 80
  for (int i = 0; i < 80; ++i) {
    if (i >= 16) {
      const V w15 = w[(i - 15) & 15];
      const V w2 = w[(i - 2) & 15];
      w[i & 15] += (Rotr<19>(w2) ^ Rotr<61>(w2) ^ (w2 >> 6)) + w[(i - 7) & 15] +
                   (Rotr<1>(w15) ^ Rotr<8>(w15) ^ (w15 >> 7));
    }
    const V t1 = h + (Rotr<14>(e) ^ Rotr<18>(e) ^ Rotr<41>(e)) + (g ^ (e & (f ^ g))) + kSha512K[i] +
                 w[i & 15];
    const V t2 = (Rotr<28>(a) ^ Rotr<34>(a) ^ Rotr<39>(a)) + ((a & b) | (c & (a | b)));
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  s[0] += a;
  s[1] += b;
  s[2] += c;
  s[3] += d;
  s[4] += e;
  s[5] += f;
  s[6] += g;
  s[7] += h;
}

// The hash of a 128-byte key block (already compressed into `state`) followed by a 64-byte
// message: one compression of the message in its fixed padded block (the bit count is 1536).
template <typename V>
[[gnu::always_inline]] inline void HashAfterKeyBlock(const V state[8], const V message[8],
                                                     V out[8]) {
  V w[16];
  for (int i = 0; i < 8; ++i) {
    w[i] = message[i];
    out[i] = state[i];
  }
  w[8] = Splat<V>(0x8000000000000000);
  for (int i = 9; i < 15; ++i) w[i] = Splat<V>(0);
  w[15] = Splat<V>((128 + 64) * 8);
  Compress(out, w);
}

// Runs `count` PBKDF2 iterations on W derivations side by side. Every array holds 8 words of
// W lanes, word by word (word i of lane l at [i * W + l]): the inner and outer HMAC states,
// the last U value (updated) and the running XOR of the U values (updated).
template <typename V, int W>
inline void IterateLanes(const uint64_t* inner, const uint64_t* outer, uint64_t* u, uint64_t* t,
                         uint32_t count) {
  static_assert(sizeof(V) == W * sizeof(uint64_t));
  V iv[8], ov[8], uv[8], tv[8];
  for (int i = 0; i < 8; ++i) {
    __builtin_memcpy(&iv[i], inner + i * W, sizeof(V));
    __builtin_memcpy(&ov[i], outer + i * W, sizeof(V));
    __builtin_memcpy(&uv[i], u + i * W, sizeof(V));
    __builtin_memcpy(&tv[i], t + i * W, sizeof(V));
  }
  // One compression per pass, the inner and the outer in turn: one copy of the unrolled rounds
  // stays in the processor's instruction cache where two would not.
  V inner_hash[8];
#pragma GCC unroll 1
  for (uint64_t n = 0; n < uint64_t{2} * count; ++n) {
    const bool outer_pass = (n & 1) != 0;
    HashAfterKeyBlock(outer_pass ? ov : iv, outer_pass ? inner_hash : uv,
                      outer_pass ? uv : inner_hash);
    if (outer_pass) {
      for (int i = 0; i < 8; ++i) tv[i] ^= uv[i];
    }
  }
  for (int i = 0; i < 8; ++i) {
    __builtin_memcpy(u + i * W, &uv[i], sizeof(V));
    __builtin_memcpy(t + i * W, &tv[i], sizeof(V));
  }
}

}  // namespace
}  // namespace upgrade
