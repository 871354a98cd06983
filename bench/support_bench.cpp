// Micro-benchmarks of the support library: the CRC of the file-list index keys, reading a record
// file through the file layer against plain read(2), which shows what the layer costs, and the
// keyed digest of a user file's records against OpenSSL's HMAC fed the same pieces.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/crc64.h"
#include "support/keyed_digest.h"
#include "support/record_stream.h"

namespace upgrade {
namespace {

// Hashes one string of the given length over and over; DoNotOptimize keeps the otherwise unused
// result from being optimized away.
void BM_StringCRC64(benchmark::State& state) {
  std::string name(static_cast<size_t>(state.range(0)), 'A');
  for (auto _ : state) benchmark::DoNotOptimize(StringCRC64(name));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_StringCRC64)->Arg(12)->Arg(120)->Arg(65536);

// Gives each benchmark a fresh 16 MiB file of 'x' bytes, named after the process id, and deletes
// it afterwards.
class RecordFileFixture : public benchmark::Fixture {
 public:
  void SetUp(const benchmark::State&) override {
    path_ = "/tmp/upgrade-bench-records-" + std::to_string(getpid());
    std::vector<char> data(16 << 20, 'x');
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The data must go out in a single write; a short one aborts, since the throughput figures
    // assume the full size.
    if (fd < 0 || ::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
      std::abort();
    }
    ::close(fd);
  }
  void TearDown(const benchmark::State&) override { ::unlink(path_.c_str()); }

 protected:
  std::string path_;
};

BENCHMARK_F(RecordFileFixture, ReaderThroughFileLayer)(benchmark::State& state) {
  for (auto _ : state) {
    // At 640 bytes a record, 16,777,216 bytes hold 26,214 whole records and a tail of 256 bytes.
    RecordReader reader(upgrade::SystemFs(), 640);
    (void)reader.Open(path_);
    // Reading one byte of each record gives the loop a result that depends on the data without
    // adding much work to the reading.
    uint64_t sum = 0;
    while (const uint8_t* rec = reader.Next()) sum += rec[0];
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (16 << 20));
}

BENCHMARK_F(RecordFileFixture, PlainReadLoop)(benchmark::State& state) {
  // Rounded down to a multiple of 640, so that a full read ends on a record boundary and no record
  // is split between two buffers.
  std::vector<uint8_t> buf(kStreamBufferBytes / 640 * 640);
  for (auto _ : state) {
    int fd = ::open(path_.c_str(), O_RDONLY);
    uint64_t sum = 0;
    ssize_t n;
    while ((n = ::read(fd, buf.data(), buf.size())) > 0) {
      // The bound skips a piece shorter than a record, such as the 256 bytes at the end of the
      // file.
      for (ssize_t i = 0; i + 640 <= n; i += 640) sum += buf[static_cast<size_t>(i)];
    }
    ::close(fd);
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (16 << 20));
}

// 16 MiB in records of the user file's size, the pieces the record reader feeds the digest.
constexpr size_t kDigestRecord = 1536;
// The division drops the remainder: 10,922 records, so kDigestBytes is 16,776,192, which is 1,024
// short of 16 MiB.
constexpr size_t kDigestRecords = (16 << 20) / kDigestRecord;
constexpr int64_t kDigestBytes = kDigestRecords * kDigestRecord;

void BM_KeyedDigestOfRecords(benchmark::State& state) {
  const std::vector<uint8_t> rec(kDigestRecord, 'x');
  const KeyedDigest::Key key{1, 2, 3};
  for (auto _ : state) {
    // A new digest for each pass, so its setup and Finish are timed along with the records.
    KeyedDigest digest(key);
    for (size_t i = 0; i < kDigestRecords; ++i) digest.Take(rec.data(), rec.size());
    benchmark::DoNotOptimize(digest.Finish());
  }
  state.SetBytesProcessed(state.iterations() * kDigestBytes);
}
BENCHMARK(BM_KeyedDigestOfRecords);

// The floor: OpenSSL's HMAC-SHA-256 called directly.
void BM_PlainHmacOfRecords(benchmark::State& state) {
  const std::vector<uint8_t> rec(kDigestRecord, 'x');
  const KeyedDigest::Key key{1, 2, 3};
  // A writable array because the parameter constructor takes a non-const char pointer. The
  // parameter refers to this storage, so it must outlive the EVP_MAC_init calls.
  char digest_name[] = "SHA256";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
      OSSL_PARAM_construct_end(),
  };
  // The algorithm is fetched once, outside the timing; the context is made anew for each pass, to
  // match the new KeyedDigest above.
  EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  for (auto _ : state) {
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(hmac);
    if (ctx == nullptr || EVP_MAC_init(ctx, key.data(), key.size(), params) != 1) std::abort();
    for (size_t i = 0; i < kDigestRecords; ++i) EVP_MAC_update(ctx, rec.data(), rec.size());
    uint8_t mac[32];
    size_t len = 0;
    EVP_MAC_final(ctx, mac, &len, sizeof mac);
    benchmark::DoNotOptimize(mac);
    EVP_MAC_CTX_free(ctx);
  }
  EVP_MAC_free(hmac);
  state.SetBytesProcessed(state.iterations() * kDigestBytes);
}
BENCHMARK(BM_PlainHmacOfRecords);

}  // namespace
}  // namespace upgrade
