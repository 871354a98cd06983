#include "support/pbkdf2.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/testing/reference_crypto.h"

namespace upgrade {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes FromText(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

Bytes FromHex(std::string_view hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

uint32_t RandomBelow(uint32_t bound) {
  const Bytes bytes = RandomBytes(4);
  const uint32_t v = bytes[0] | bytes[1] << 8 | bytes[2] << 16 | uint32_t{bytes[3]} << 24;
  return v % bound;
}

// A derivation to run: its inputs, the key it gets, and what the reference gives for the same
// inputs.
struct Case {
  Bytes password;
  Bytes salt;
  uint32_t iterations;
  Bytes key;
};

std::vector<Pbkdf2Job> JobsOf(std::vector<Case>& cases) {
  std::vector<Pbkdf2Job> jobs;
  for (Case& c : cases) jobs.push_back({c.password, c.salt, c.iterations, c.key});
  return jobs;
}

// Runs the cases as one batch through `path` and compares every key with the reference's.
void ExpectSameAsReference(std::vector<Case>& cases, Pbkdf2Path path) {
  for (Case& c : cases) std::fill(c.key.begin(), c.key.end(), uint8_t{0xEE});
  const std::vector<Pbkdf2Job> jobs = JobsOf(cases);
  ASSERT_TRUE(Pbkdf2HmacSha512(jobs, path));
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(c.key, ReferencePbkdf2Sha512(c.password, c.salt, c.iterations, c.key.size()))
        << "job " << i << ": password " << c.password.size() << " bytes, salt " << c.salt.size()
        << " bytes, " << c.iterations << " iterations, key " << c.key.size() << " bytes";
  }
}

class Pbkdf2PathTest : public testing::TestWithParam<Pbkdf2Path> {
 protected:
  void SetUp() override {
    if (!Pbkdf2Supported(GetParam())) {
      GTEST_SKIP() << "this processor does not support the " << Pbkdf2PathName(GetParam())
                   << " path, so it is not tested on this machine";
    }
  }
};

// Published PBKDF2-HMAC-SHA-512 values; the reference is held to them as well, so that a wrong
// value here cannot pass for a fault of the program.
TEST_P(Pbkdf2PathTest, PublishedValues) {
  struct Vector {
    const char* password;
    const char* salt;
    uint32_t iterations;
    const char* key;
  };
  const Vector vectors[] = {
      {"password", "salt", 1,
       "867f70cf1ade02cff3752599a3a53dc4af34c7a669815ae5d513554e1c8cf252"
       "c02d470a285a0501bad999bfe943c08f050235d7d68b1da55e63f73b60a57fce"},
      {"password", "salt", 2,
       "e1d9c16aa681708a45f5c7c4e215ceb66e011a2e9f0040713f18aefdb866d53c"
       "f76cab2868a39b9f7840edce4fef5a82be67335c77a6068e04112754f27ccf4e"},
      {"password", "salt", 4096,
       "d197b1b33db0143e018b12f3d1d1479e6cdebdcc97c5c0f87f6902e072f457b5"
       "143f30602641b3d55cd335988cb36b84376060ecd532e039b742a239434af2d5"},
      {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096,
       "8c0511f4c6e597c6ac6315d8f0362e225f3c501495ba23b868c005174dc4ee71"
       "115b59f9e60cd9532fa33e0f75aefe30225c583a186cd82bd4daea9724a3d3b8"},
  };
  std::vector<Case> cases;
  for (const Vector& v : vectors) {
    const Bytes expected = FromHex(v.key);
    ASSERT_EQ(expected.size(), 64u);
    Case c{FromText(v.password), FromText(v.salt), v.iterations, Bytes(64)};
    EXPECT_EQ(ReferencePbkdf2Sha512(c.password, c.salt, c.iterations, 64), expected) << v.password;
    cases.push_back(c);
  }
  std::vector<Pbkdf2Job> jobs = JobsOf(cases);
  ASSERT_TRUE(Pbkdf2HmacSha512(jobs, GetParam()));
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(cases[i].key, FromHex(vectors[i].key)) << "vector " << i;
  }
}

// The password records' own form, in a batch that leaves lanes empty at the end.
TEST_P(Pbkdf2PathTest, PasswordRecordForm) {
  std::vector<Case> cases;
  for (int i = 0; i < 11; ++i) cases.push_back({RandomBytes(64), RandomBytes(32), 1000, Bytes(64)});
  if (Pbkdf2Lanes(GetParam()) > 1) {
    ASSERT_NE(cases.size() % Pbkdf2Lanes(GetParam()), 0u) << "the batch leaves lanes empty";
  }
  ExpectSameAsReference(cases, GetParam());
}

// Lengths on both sides of the SHA-512 block edges (a salt of 108 bytes or more needs a second
// block for U1; a password of more than 128 bytes is hashed to make the key), keys of several
// output blocks, and iteration counts mixed in one batch so that lanes finish at different
// times and take new work while the others run on.
TEST_P(Pbkdf2PathTest, RandomInputsOfEveryLength) {
  const size_t password_lengths[] = {0, 1, 63, 64, 65, 111, 112, 127, 128, 129, 255, 300};
  const size_t salt_lengths[] = {0, 1, 32, 107, 108, 111, 112, 127, 128, 129, 240};
  const size_t key_lengths[] = {1, 32, 63, 64, 65, 128, 129, 200};
  std::vector<Case> cases;
  for (size_t p : password_lengths) {
    cases.push_back({RandomBytes(p), RandomBytes(RandomBelow(140)), 1 + RandomBelow(40),
                     Bytes(key_lengths[RandomBelow(std::size(key_lengths))])});
  }
  for (size_t s : salt_lengths) {
    cases.push_back({RandomBytes(RandomBelow(200)), RandomBytes(s), 1 + RandomBelow(40),
                     Bytes(key_lengths[RandomBelow(std::size(key_lengths))])});
  }
  for (size_t k : key_lengths) {
    cases.push_back({RandomBytes(RandomBelow(200)), RandomBytes(RandomBelow(140)),
                     1 + RandomBelow(40), Bytes(k)});
  }
  // Counts of 1 (no loop at all) and a long one that outlasts the rest.
  cases[3].iterations = 1;
  cases[10].iterations = 1;
  cases[5].iterations = 300;
  const auto counts = [&] {
    std::vector<uint32_t> v;
    for (const Case& c : cases) v.push_back(c.iterations);
    std::sort(v.begin(), v.end());
    return std::unique(v.begin(), v.end()) - v.begin();
  };
  ASSERT_GE(counts(), 3) << "the batch mixes iteration counts";
  ExpectSameAsReference(cases, GetParam());
}

// A job's key depends on that job alone, not on where it runs in a batch or what runs beside
// it: each job alone gives the key it gets in the batch.
TEST_P(Pbkdf2PathTest, BatchSizesAndOrder) {
  std::vector<Case> all;
  for (int i = 0; i < 19; ++i) {
    all.push_back({RandomBytes(64), RandomBytes(32), 1 + RandomBelow(20), Bytes(64)});
  }
  for (size_t size : {size_t{1}, size_t{3}, size_t{8}, size_t{9}, size_t{19}}) {
    std::vector<Case> cases(all.begin(), all.begin() + static_cast<ptrdiff_t>(size));
    ExpectSameAsReference(cases, GetParam());
  }
}

TEST_P(Pbkdf2PathTest, EmptyBatchAndEmptyKeys) {
  EXPECT_TRUE(Pbkdf2HmacSha512({}, GetParam()));
  std::vector<Case> cases = {{FromText("a"), FromText("b"), 5, Bytes()},
                             {FromText("c"), FromText("d"), 5, Bytes(64)},
                             {FromText("e"), FromText("f"), 5, Bytes()}};
  ExpectSameAsReference(cases, GetParam());
}

// A count of 0 is no derivation: the batch is refused before any key is written.
TEST_P(Pbkdf2PathTest, ZeroIterationsRefusesTheBatch) {
  std::vector<Case> cases = {{FromText("a"), FromText("b"), 5, Bytes(64, 0xEE)},
                             {FromText("c"), FromText("d"), 0, Bytes(64, 0xEE)}};
  const std::vector<Pbkdf2Job> jobs = JobsOf(cases);
  EXPECT_FALSE(Pbkdf2HmacSha512(jobs, GetParam()));
  for (const Case& c : cases) EXPECT_EQ(c.key, Bytes(64, 0xEE));
}

INSTANTIATE_TEST_SUITE_P(Paths, Pbkdf2PathTest,
                         testing::Values(Pbkdf2Path::kPortable, Pbkdf2Path::kAvx2,
                                         Pbkdf2Path::kAvx512),
                         [](const testing::TestParamInfo<Pbkdf2Path>& param) {
                           return std::string(Pbkdf2PathName(param.param));
                         });

TEST(Pbkdf2, FastestPathIsSupportedAndTheDefault) {
  const Pbkdf2Path fastest = Pbkdf2Fastest();
  EXPECT_TRUE(Pbkdf2Supported(fastest));
  EXPECT_TRUE(Pbkdf2Supported(Pbkdf2Path::kPortable));
  std::printf("paths on this processor:");
  for (Pbkdf2Path p : {Pbkdf2Path::kPortable, Pbkdf2Path::kAvx2, Pbkdf2Path::kAvx512}) {
    std::printf(" %s=%s", Pbkdf2PathName(p), Pbkdf2Supported(p) ? "yes" : "no");
    if (Pbkdf2Supported(p)) {
      EXPECT_LE(Pbkdf2Lanes(p), Pbkdf2Lanes(fastest));
    }
  }
  std::printf("; fastest %s\n", Pbkdf2PathName(fastest));
  std::vector<Case> cases = {{FromText("pw"), FromText("salt"), 3, Bytes(64)}};
  const std::vector<Pbkdf2Job> jobs = JobsOf(cases);
  ASSERT_TRUE(Pbkdf2HmacSha512(jobs));
  EXPECT_EQ(cases[0].key, ReferencePbkdf2Sha512(cases[0].password, cases[0].salt, 3, 64));
}

}  // namespace
}  // namespace upgrade
