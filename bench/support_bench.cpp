// Micro-benchmarks of the support library: the CRC of the file-list index keys, and reading a
// record file through the file layer against plain read(2), which shows what the layer costs.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/crc64.h"
#include "support/record_stream.h"

namespace upgrade {
namespace {

void BM_StringCRC64(benchmark::State& state) {
  std::string name(static_cast<size_t>(state.range(0)), 'A');
  for (auto _ : state) benchmark::DoNotOptimize(StringCRC64(name));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_StringCRC64)->Arg(12)->Arg(120)->Arg(65536);

class RecordFileFixture : public benchmark::Fixture {
 public:
  void SetUp(const benchmark::State&) override {
    path_ = "/tmp/upgrade-bench-records-" + std::to_string(getpid());
    std::vector<char> data(16 << 20, 'x');
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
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
    RecordReader reader(upgrade::PosixFs(), 640);
    (void)reader.Open(path_);
    uint64_t sum = 0;
    while (const uint8_t* rec = reader.Next()) sum += rec[0];
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (16 << 20));
}

BENCHMARK_F(RecordFileFixture, PlainReadLoop)(benchmark::State& state) {
  std::vector<uint8_t> buf(kStreamBufferBytes / 640 * 640);
  for (auto _ : state) {
    int fd = ::open(path_.c_str(), O_RDONLY);
    uint64_t sum = 0;
    ssize_t n;
    while ((n = ::read(fd, buf.data(), buf.size())) > 0) {
      for (ssize_t i = 0; i + 640 <= n; i += 640) sum += buf[static_cast<size_t>(i)];
    }
    ::close(fd);
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (16 << 20));
}

}  // namespace
}  // namespace upgrade
