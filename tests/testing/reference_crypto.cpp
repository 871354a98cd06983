// The part of the references that is the same on every system.
#include "tests/testing/reference_crypto.h"

namespace upgrade {

std::vector<uint8_t> ReferencePasswordKey(std::string_view password, std::span<const uint8_t> salt,
                                          uint32_t iterations) {
  const std::array<uint8_t, 64> digest =
      ReferenceSha512({reinterpret_cast<const uint8_t*>(password.data()), password.size()});
  return ReferencePbkdf2Sha512(digest, salt, iterations, 64);
}

}  // namespace upgrade
