/*
 * Builds, joins and cuts up user records of 1536 bytes for the user tests, and computes the key a
 * password record should hold with the reference crypto.
 */
#include "tests/convert/users/user_files.h"

#include "convert/config_header.h"
#include "tests/testing/reference_crypto.h"

namespace upgrade::testing {

ByteVec PatternedUser(uint32_t seed) {
  ByteVec rec(kUserSize);
  // Only the low seven bits vary, so seeds 128 apart give the same record. With seed 1 the first
  // bytes are 0x81 and 0x8E.
  for (size_t i = 0; i < rec.size(); ++i) rec[i] = static_cast<uint8_t>((i * 13 + seed) | 0x80);
  return rec;
}

ByteVec Join(const std::vector<ByteVec>& records) {
  ByteVec all;
  for (const ByteVec& r : records) all.insert(all.end(), r.begin(), r.end());
  return all;
}

ByteVec RecordOf(const ByteVec& file, size_t n) {
  return Slice(file, n * kUserSize, kUserSize);
}

ByteVec Slice(const ByteVec& bytes, size_t from, size_t size) {
  return ByteVec(bytes.begin() + static_cast<long>(from),
                 bytes.begin() + static_cast<long>(from + size));
}

ByteVec ExpectedKey(const std::string& password, const uint8_t* salt, int iterations) {
  return ReferencePasswordKey(password, {salt, 32}, static_cast<uint32_t>(iterations));
}

UserFilesTest::UserFilesTest() {
  PutStr(header_.bytes, kDataPathField, "data/");
  MakeDir("data");
}

}  // namespace upgrade::testing
