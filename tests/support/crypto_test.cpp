#include "support/platform/crypto.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "tests/testing/reference_crypto.h"

namespace upgrade {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes FromText(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

std::string Hex(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// The salts of the largest batch, and more: every byte of a draw is filled, and two draws differ.
TEST(SecureRandom, FillsEveryByteOfALargeDraw) {
  constexpr size_t kPiece = 1024;
  Bytes a(64 * kPiece, 0xa5);
  Bytes b(a.size(), 0xa5);
  ASSERT_TRUE(SecureRandom(a));
  ASSERT_TRUE(SecureRandom(b));
  EXPECT_NE(a, b);
  // A draw that stopped short would leave a piece as it was.
  const Bytes untouched(kPiece, 0xa5);
  for (size_t at = 0; at < a.size(); at += kPiece) {
    EXPECT_FALSE(std::equal(untouched.begin(), untouched.end(), a.begin() + at)) << "at " << at;
  }
  // 64 KiB from a uniform source miss one of the 256 values with a chance of about 1 in 10^108.
  std::array<bool, 256> seen{};
  for (const uint8_t v : a) seen[v] = true;
  EXPECT_EQ(std::count(seen.begin(), seen.end(), true), 256);

  EXPECT_TRUE(SecureRandom({}));
}

// FIPS 180-2's examples (one block, two blocks, a million bytes) and the empty input, which hold
// on every system; then the reference's one-shot call on every length around the block and
// padding boundaries (111 and 112 bytes: the length field still fits, or takes another block).
TEST(Sha512, IsTheDigestOfTheBytes) {
  struct Vector {
    Bytes data;
    std::string_view digest;
  };
  const Vector vectors[] = {
      {FromText("abc"),
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
       "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
      {FromText(
           "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopq"
           "rlmnopqrsmnopqrstnopqrstu"),
       "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018"
       "501d289e4900f7e4331b99dec4b5433ac7d329eeb6dd26545e96e55b874be909"},
      {Bytes(1000000, 'a'),
       "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973eb"
       "de0ff244877ea60a4cb0432ce577c31beb009c5c2c49aa2e4eadb217ad8cc09b"},
      {Bytes(),
       "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
       "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e"},
  };
  Sha512Digest digest{};
  for (const Vector& v : vectors) {
    ASSERT_TRUE(Sha512(v.data, digest)) << v.data.size() << " bytes";
    EXPECT_EQ(Hex(digest), v.digest) << v.data.size() << " bytes";
    EXPECT_EQ(Hex(ReferenceSha512(v.data)), v.digest) << "the reference, " << v.data.size();
  }

  Bytes data(300);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 1);
  for (size_t n = 0; n <= data.size(); ++n) {
    const std::span<const uint8_t> part(data.data(), n);
    const std::array<uint8_t, 64> expected = ReferenceSha512(part);
    ASSERT_TRUE(Sha512(part, digest)) << n;
    ASSERT_EQ(Hex(digest), Hex(expected)) << n << " bytes";
  }
}

// RFC 4231's cases 1, 2 and 6 (a key longer than a block), each fed whole, byte by byte and in
// uneven pieces: the result never depends on the split.
TEST(HmacSha256, IsTheHmacOfTheStreamWhateverTheSplit) {
  struct Case {
    Bytes key;
    Bytes data;
    std::string_view mac;
  };
  const Case cases[] = {
      {Bytes(20, 0x0b), FromText("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {FromText("Jefe"), FromText("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {Bytes(131, 0xaa), FromText("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const Case& c : cases) {
    for (const size_t piece : {c.data.size(), size_t{1}, size_t{5}}) {
      Bytes key = c.key;
      HmacSha256 hmac(key);
      // The object keeps the key itself: a caller may wipe its copy at once.
      std::fill(key.begin(), key.end(), 0);
      for (size_t at = 0; at < c.data.size(); at += piece) {
        hmac.Update(std::span(c.data).subspan(at, std::min(piece, c.data.size() - at)));
        hmac.Update({});
      }
      HmacSha256::Mac mac{};
      ASSERT_TRUE(hmac.Finish(mac)) << c.mac;
      EXPECT_EQ(Hex(mac), c.mac) << "pieces of " << piece;

      // Finished once: a second call gives nothing, and says so.
      ASSERT_FALSE(hmac.Finish(mac));
      EXPECT_EQ(mac, HmacSha256::Mac{});
    }
  }
}

TEST(SecureZero, ZeroesExactlyTheRange) {
  Bytes bytes(64, 0x5a);
  SecureZero(bytes.data() + 8, 40);
  for (size_t i = 0; i < bytes.size(); ++i) {
    EXPECT_EQ(bytes[i], i >= 8 && i < 48 ? 0 : 0x5a) << i;
  }
}

TEST(SameBytes, IsEqualityOfLengthAndEveryByte) {
  const Bytes a = FromText("0123456789abcdef");
  Bytes first = a;
  first.front() ^= 1;
  Bytes last = a;
  last.back() ^= 0x80;
  EXPECT_TRUE(SameBytes(a, a));
  EXPECT_TRUE(SameBytes({}, {}));
  EXPECT_FALSE(SameBytes(a, first));
  EXPECT_FALSE(SameBytes(a, last));
  EXPECT_FALSE(SameBytes(a, std::span(a).first(a.size() - 1))) << "a prefix";
}

}  // namespace
}  // namespace upgrade
