// A temporary installation for the system record conversions: the data directory "data/" and
// the configuration header pointing at it, with helpers to build old records.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "convert/installation.h"
#include "convert/run_context.h"
#include "convert/users/password.h"
#include "support/console.h"
#include "support/file_system.h"
#include "tests/testing/temp_dir.h"

namespace upgrade::testing {

// A record whose byte i holds a value derived from i and `salt`, never 0, so that a byte that
// reaches the wrong place or is not cleared shows.
inline ByteVec Patterned(size_t size, unsigned salt = 0) {
  ByteVec rec(size);
  for (size_t i = 0; i < size; ++i)
    rec[i] = static_cast<uint8_t>((i * 13 + salt * 29 + 5) % 255 + 1);
  return rec;
}

inline ByteVec Repeat(const ByteVec& rec, size_t count, size_t extra = 0) {
  ByteVec out;
  for (size_t i = 0; i < count; ++i) out.insert(out.end(), rec.begin(), rec.end());
  out.insert(out.end(), rec.begin(), rec.begin() + static_cast<long>(extra));
  return out;
}

class SystemFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    MakeDir("data");
    SetPaths("data/", "/srv/bbs/");
  }
  void SetPaths(const std::string& data_path, const std::string& system_path) {
    header_ = ConfigHeader{};
    PutStr(header_.bytes, kDataPathField, data_path);
    PutStr(header_.bytes, kSystemPathField, system_path);
  }

  using Routine = bool (*)(const Installation&, RunContext&);
  bool Run(Routine routine) { return Run(SystemFs(), routine); }
  // A run whose every file access goes through `fs`.
  bool Run(FileSystem& fs, Routine routine) {
    out_.clear();
    Console console(&out_, nullptr);
    RunContext run(console, DefaultPasswordCrypto());
    return routine(Installation(fs, header_), run);
  }

  ConfigHeader header_;
  TempDir dir_;
  std::string out_;
};

}  // namespace upgrade::testing
