// The cryptography of support/platform/crypto.h through Windows' BCrypt (Windows 10 or later).
// clang-format off
#include <windows.h>
#include <bcrypt.h>
// clang-format on

#include <algorithm>
#include <climits>

#include "support/platform/crypto.h"

namespace upgrade {
namespace {

bool Succeeded(NTSTATUS status) {
  return status >= 0;
}

// BCrypt counts in ULONG; a longer piece is handed over in parts of the largest it takes.
template <typename Step>
bool InParts(std::span<const uint8_t> data, Step step) {
  for (std::span<const uint8_t> left = data; !left.empty();) {
    const size_t n = std::min<size_t>(left.size(), ULONG_MAX);
    if (!step(const_cast<PUCHAR>(left.data()), static_cast<ULONG>(n))) return false;
    left = left.subspan(n);
  }
  return true;
}

// The algorithm providers, opened once for the whole process: a provider may be used by several
// threads at once, each with its own hash object. A provider that could not be opened stays null,
// and every use of it fails.
struct Providers {
  BCRYPT_ALG_HANDLE sha512 = nullptr;
  BCRYPT_ALG_HANDLE hmac_sha256 = nullptr;

  Providers() {
    if (!Succeeded(BCryptOpenAlgorithmProvider(&sha512, BCRYPT_SHA512_ALGORITHM, nullptr, 0))) {
      sha512 = nullptr;
    }
    if (!Succeeded(BCryptOpenAlgorithmProvider(&hmac_sha256, BCRYPT_SHA256_ALGORITHM, nullptr,
                                               BCRYPT_ALG_HANDLE_HMAC_FLAG))) {
      hmac_sha256 = nullptr;
    }
  }
};

const Providers& TheProviders() {
  static const Providers providers;
  return providers;
}

}  // namespace

bool SecureRandom(std::span<uint8_t> out) {
  const bool ok = InParts(out, [](PUCHAR at, ULONG n) {
    return Succeeded(BCryptGenRandom(nullptr, at, n, BCRYPT_USE_SYSTEM_PREFERRED_RNG));
  });
  if (!ok) SecureZero(out.data(), out.size());
  return ok;
}

bool Sha512(std::span<const uint8_t> data, Sha512Digest& digest) {
  BCRYPT_HASH_HANDLE hash = nullptr;
  const BCRYPT_ALG_HANDLE alg = TheProviders().sha512;
  // The hash object's memory is the system's (no buffer given).
  bool ok = alg != nullptr && Succeeded(BCryptCreateHash(alg, &hash, nullptr, 0, nullptr, 0, 0));
  ok = ok && InParts(data, [hash](PUCHAR at, ULONG n) {
         return Succeeded(BCryptHashData(hash, at, n, 0));
       });
  ok = ok && Succeeded(BCryptFinishHash(hash, digest.data(), static_cast<ULONG>(digest.size()), 0));
  if (hash != nullptr) BCryptDestroyHash(hash);
  if (!ok) SecureZero(digest.data(), digest.size());
  return ok;
}

struct HmacSha256::State {
  BCRYPT_HASH_HANDLE hash = nullptr;
  bool ok = false;
};

HmacSha256::HmacSha256(std::span<const uint8_t> key) : state_(std::make_unique<State>()) {
  const BCRYPT_ALG_HANDLE alg = TheProviders().hmac_sha256;
  // The hash object keeps its own copy of the key. An empty key is a key of no bytes, which
  // BCrypt takes from a valid address only.
  static UCHAR no_key = 0;
  PUCHAR secret = key.empty() ? &no_key : const_cast<PUCHAR>(key.data());
  state_->ok = alg != nullptr && key.size() <= ULONG_MAX &&
               Succeeded(BCryptCreateHash(alg, &state_->hash, nullptr, 0, secret,
                                          static_cast<ULONG>(key.size()), 0));
  if (!state_->ok) state_->hash = nullptr;
}

HmacSha256::~HmacSha256() {
  if (state_->hash != nullptr) BCryptDestroyHash(state_->hash);
}

void HmacSha256::Update(std::span<const uint8_t> data) {
  State& s = *state_;
  if (s.ok) {
    s.ok = InParts(
        data, [&s](PUCHAR at, ULONG n) { return Succeeded(BCryptHashData(s.hash, at, n, 0)); });
  }
}

bool HmacSha256::Finish(Mac& mac) {
  State& s = *state_;
  const bool done =
      s.ok && Succeeded(BCryptFinishHash(s.hash, mac.data(), static_cast<ULONG>(mac.size()), 0));
  s.ok = false;  // a second call has nothing left to finish
  if (!done) SecureZero(mac.data(), mac.size());
  return done;
}

void SecureZero(void* data, size_t size) {
  SecureZeroMemory(data, size);
}

bool SameBytes(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  if (a.size() != b.size()) return false;
  // Every byte is looked at; the volatile sum keeps the compiler from stopping at the first
  // difference.
  volatile uint8_t differ = 0;
  for (size_t i = 0; i < a.size(); ++i) differ = static_cast<uint8_t>(differ | (a[i] ^ b[i]));
  return differ == 0;
}

}  // namespace upgrade
