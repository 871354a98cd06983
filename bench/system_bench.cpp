// The record copies of the theme, server and event conversions on files of many records: what a
// conversion costs per byte beside the read and the flushed write it cannot avoid.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "convert/config_header.h"
#include "convert/run_context.h"
#include "convert/system/system.h"
#include "support/console.h"
#include "support/file_system.h"

namespace upgrade {
namespace {

struct Case {
  bool (*run)(const Installation&, RunContext&);
  const char* old_name;
  uint32_t old_size;
  const char* result_name;
};

const Case kCases[] = {
    {UpdateTheme112, "theme.dat", kRecTheme110Size, "theme.dat"},
    {Update112Servers, "servers.dat", kRecServer112Size, "servers.new"},
    {Update112Events, "event.dat", kRecEvent112Size, "event.new"},
};

void WriteOld(const std::string& path, size_t bytes) {
  std::vector<uint8_t> data(bytes);
  for (size_t i = 0; i < bytes; ++i) data[i] = static_cast<uint8_t>(i * 7 % 251);
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr || std::fwrite(data.data(), 1, bytes, f) != bytes || std::fclose(f) != 0) {
    std::abort();
  }
}

// range(0): which conversion; range(1): old records.
void BM_Convert(benchmark::State& state) {
  const Case& c = kCases[state.range(0)];
  const std::string dir = "/tmp/upgrade-bench-system-" + std::to_string(getpid()) + "/";
  std::filesystem::create_directories(dir);
  Installation inst(SystemFs());
  PutStr(inst.header().bytes, kDataPathField, dir);
  PutStr(inst.header().bytes, kSystemPathField, "/srv/bbs/");
  const size_t bytes = static_cast<size_t>(state.range(1)) * c.old_size;
  std::string out;
  for (auto _ : state) {
    state.PauseTiming();
    WriteOld(dir + c.old_name, bytes);
    out.clear();
    state.ResumeTiming();
    Console console(&out, nullptr);
    // The system conversions hash no password.
    RunContext run(console, PasswordCrypto{});
    if (!c.run(inst, run)) state.SkipWithError("conversion failed");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_Convert)
    ->ArgNames({"conversion", "records"})
    ->Args({0, 20000})
    ->Args({1, 100000})
    ->Args({2, 40000})
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace upgrade
