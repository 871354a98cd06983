// The cryptography the program takes from the system: secure random bytes, SHA-512, a streaming
// HMAC-SHA-256, secure zeroing and a comparison in constant time. This header is all the rest of
// the program sees of it; each platform implements it once (crypto_openssl.cpp: OpenSSL's
// libcrypto; crypto_windows.cpp: Windows' BCrypt). The password derivation itself, PBKDF2-HMAC-SHA-512, is the program's own
// (support/pbkdf2.h) and takes nothing from here but the zeroing.
//
// Every function may be called from several threads at once; an HmacSha256 is used by one thread
// at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace upgrade {

// Fills `out` with bytes from the system's secure random source, the private one meant for keys
// and salts, seeded by the system. One call fills any number of bytes, so a caller that needs
// many (the salts of a batch of records) asks for all of them in one call; the bytes come in the
// order drawn. False when the source fails; `out` is then zero-filled, none of a partial draw
// left in it. An empty `out` succeeds without drawing.
bool SecureRandom(std::span<uint8_t> out);

constexpr size_t kSha512Size = 64;
using Sha512Digest = std::array<uint8_t, kSha512Size>;

// `digest` = SHA-512 of `data`, any length. False when the system could not compute it; `digest`
// is then zero-filled.
bool Sha512(std::span<const uint8_t> data, Sha512Digest& digest);

// HMAC-SHA-256 of a stream of bytes under a key, fed piece by piece: the result depends only on
// the key and on the bytes in order, never on how they were split. It holds a fixed amount of
// memory whatever the length of the stream.
class HmacSha256 {
 public:
  static constexpr size_t kSize = 32;
  using Mac = std::array<uint8_t, kSize>;

  // The key may have any length (HMAC hashes a key longer than a block first); the object keeps
  // what it needs of it, not a reference.
  explicit HmacSha256(std::span<const uint8_t> key);
  ~HmacSha256();
  HmacSha256(const HmacSha256&) = delete;
  HmacSha256& operator=(const HmacSha256&) = delete;

  // Feeds `data`; an empty piece changes nothing. A failure of the system is kept and reported
  // by Finish.
  void Update(std::span<const uint8_t> data);

  // `mac` = the HMAC of everything fed. False, `mac` zero-filled, when any step since the
  // constructor failed, and on every call after the first: the stream is finished once.
  bool Finish(Mac& mac);

 private:
  // The system's state of the digest; its layout is the implementation's alone.
  struct State;
  std::unique_ptr<State> state_;
};

// Sets `size` bytes at `data` to zero in a way the compiler may not drop as a dead store: for
// keys, passwords and salts that are about to go out of scope.
void SecureZero(void* data, size_t size);

// Whether `a` and `b` hold the same bytes, in a time that depends on their length only, never on
// where they differ. Spans of different lengths are unequal.
bool SameBytes(std::span<const uint8_t> a, std::span<const uint8_t> b);

}  // namespace upgrade
