// Shared pieces of the user tests: a temporary installation whose DataPath is "data/", user
// records built byte by byte, and an independent computation of a password key.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "convert/installation.h"
#include "support/file_system.h"
#include "tests/testing/temp_dir.h"

namespace upgrade::testing {

constexpr size_t kUserSize = 1536;

// A record in which byte i holds a value derived from i with the high bit set, so that every
// length byte reads as longer than its field; tests set the fields they look at.
ByteVec PatternedUser(uint32_t seed);

// Concatenated records.
ByteVec Join(const std::vector<ByteVec>& records);
// Record n (from 0) of a file's bytes.
ByteVec RecordOf(const ByteVec& file, size_t n);

// PBKDF2-HMAC-SHA-512 of SHA-512(password), 64 bytes, computed here with OpenSSL's own calls.
ByteVec ExpectedKey(const std::string& password, const uint8_t* salt, int iterations = 1000);

// Bytes [from, from + size) of `bytes`.
ByteVec Slice(const ByteVec& bytes, size_t from, size_t size);

// A temporary installation: its DataPath is "data/" and that directory exists.
class UserFilesTest : public ::testing::Test {
 protected:
  UserFilesTest();

  // The installation, reached through `fs`.
  Installation Inst(FileSystem& fs = SystemFs()) const { return Installation(fs, header_); }

  std::string Data(const std::string& name) const { return "data/" + name; }

  TempDir dir_;
  std::string out_;
  ConfigHeader header_;
};

}  // namespace upgrade::testing
