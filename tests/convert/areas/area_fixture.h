// A small installation for the area conversions: a temporary directory with a data directory
// "data/" named in the configuration header, and helpers for building records.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "convert/installation.h"
#include "convert/run_context.h"
#include "convert/users/password.h"
#include "support/console.h"
#include "support/file_system.h"
#include "support/le.h"
#include "tests/testing/temp_dir.h"

namespace upgrade::testing {

// Bytes that are never a length of the strings tested and never zero.
inline ByteVec Patterned(size_t n, uint8_t seed) {
  ByteVec v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(((i * 31) + seed) | 0x80);
  return v;
}

inline void PutI32(ByteVec& rec, size_t offset, int32_t v) {
  PutLEI32(rec.data() + offset, v);
}

inline int32_t GetI32(const ByteVec& rec, size_t offset) {
  return GetLEI32(rec.data() + offset);
}

inline ByteVec Slice(const ByteVec& v, size_t offset, size_t size) {
  return ByteVec(v.begin() + static_cast<long>(offset),
                 v.begin() + static_cast<long>(offset + size));
}

inline ByteVec Concat(std::initializer_list<ByteVec> parts) {
  ByteVec out;
  for (const ByteVec& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A 1.10 user file: one 1536-byte record per entry, PermIdx (int32 at 0) as given.
inline ByteVec Users(std::initializer_list<int32_t> perm_idx) {
  ByteVec out;
  uint8_t seed = 1;
  for (int32_t p : perm_idx) {
    ByteVec rec = Patterned(1536, seed++);
    PutI32(rec, 0, p);
    out.insert(out.end(), rec.begin(), rec.end());
  }
  return out;
}

// An old message base record (640 bytes): Path str 80 at 157, FileName str 40 at 116,
// DefaultScan1 at 485, DefaultScan2 at 486.
inline ByteVec MessageBase(const std::string& path, const std::string& name, uint8_t default1 = 0,
                           uint8_t default2 = 0) {
  ByteVec rec = Patterned(640, 11);
  PutString(rec, 116, name);
  PutString(rec, 157, path);
  rec[485] = default1;
  rec[486] = default2;
  return rec;
}

// An old file base record (495 bytes): FileName str 40 at 104, DefaultScan at 454.
inline ByteVec FileBase(const std::string& name, uint8_t default_scan = 0) {
  ByteVec rec = Patterned(495, 13);
  PutString(rec, 104, name);
  rec[454] = default_scan;
  return rec;
}

class AreaTest : public ::testing::Test {
 protected:
  AreaTest() {
    MakeDir("data");
    SetDataPath("data/");
  }

  void SetDataPath(const std::string& path) {
    header_ = ConfigHeader{};
    PutStr(header_.bytes, kDataPathField, path);
  }

  // The installation, reached through `fs`.
  Installation Inst(FileSystem& fs = SystemFs()) const { return Installation(fs, header_); }

  // Runs a conversion with its output captured in out_, every file access through `fs`.
  template <typename F>
  auto Run(FileSystem& fs, F routine) {
    out_.clear();
    Console console(&out_, nullptr);
    RunContext run(console, DefaultPasswordCrypto());
    return routine(Inst(fs), run);
  }
  template <typename F>
  auto Run(F routine) {
    return Run(SystemFs(), routine);
  }

  TempDir dir_;
  ConfigHeader header_;
  std::string out_;
};

}  // namespace upgrade::testing
