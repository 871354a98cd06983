/*
 * Compares KeyedDigest, fed piece by piece through Take and closed by Finish, with a reference
 * HMAC-SHA-256 computed in one call. Keys come from a fixed pattern, except where DrawKey itself
 * is tested.
 */
#include "support/keyed_digest.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/testing/reference_crypto.h"

namespace upgrade {
namespace {

using Bytes = std::vector<uint8_t>;

// HMAC-SHA-256 computed by the reference in one call.
KeyedDigest::Mac OneShot(const KeyedDigest::Key& key, const Bytes& data) {
  return ReferenceHmacSha256(key, data);
}

// Bytes step by 7 and wrap at 256: seed 3 gives 3, 10, 17 and so on, and seed 4 changes every
// byte.
KeyedDigest::Key KeyOf(uint8_t seed) {
  KeyedDigest::Key key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(seed + 7 * i);
  return key;
}

// Fed in uneven pieces, the digest is the HMAC-SHA-256 of the bytes in order, whatever the split.
TEST(KeyedDigest, IsTheHmacOfTheWholeStream) {
  Bytes data(5000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 31 + 5);
  const KeyedDigest::Key key = KeyOf(3);
  // An empty piece, then sizes around SHA-256's 64-byte block. One round takes 3729 bytes; the
  // second reaches 3922, where min cuts 1536 to the last 1078.
  const size_t pieces[] = {0, 1, 63, 64, 65, 1536, 2000};
  KeyedDigest digest(key);
  size_t at = 0;
  for (size_t i = 0; at < data.size(); ++i) {
    const size_t n = std::min(pieces[i % std::size(pieces)], data.size() - at);
    digest.Take(data.data() + at, n);
    at += n;
  }
  EXPECT_EQ(digest.bytes(), data.size());
  const std::optional<KeyedDigest::Mac> mac = digest.Finish();
  ASSERT_TRUE(mac.has_value());
  EXPECT_EQ(*mac, OneShot(key, data));
  EXPECT_TRUE(SameMac(*mac, OneShot(key, data)));
  EXPECT_FALSE(SameMac(*mac, OneShot(KeyOf(4), data))) << "another key";
  EXPECT_FALSE(digest.Finish().has_value()) << "finished once";

  // Finish without any Take must still give the MAC of an empty message.
  KeyedDigest empty(key);
  const std::optional<KeyedDigest::Mac> none = empty.Finish();
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, OneShot(key, {}));
}

TEST(KeyedDigest, DrawsAFreshKeyEachTime) {
  const std::optional<KeyedDigest::Key> a = KeyedDigest::DrawKey();
  const std::optional<KeyedDigest::Key> b = KeyedDigest::DrawKey();
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace upgrade
