// Stage 1 (lastread pointers, groups, file-list indexes) and stage 3 (scan settings) on a
// generated installation of 2,000 users, 50 message bases and 50 file bases, next to a plain copy
// of the same files (FileCopy, which like the conversions flushes each file to disk). The
// conversions should cost about what the copy costs.
//
//   build/release/bench/areas_bench
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "convert/areas/file_index.h"
#include "convert/areas/groups.h"
#include "convert/areas/lastread.h"
#include "convert/areas/scan.h"
#include "convert/config_header.h"
#include "convert/users/password.h"
#include "support/console.h"
#include "support/file_ops.h"
#include "support/file_system.h"
#include "support/le.h"

namespace upgrade {
namespace {

constexpr int kUsers = 2000;
constexpr int kBases = 50;
constexpr int kListRecords = 500;

using Bytes8 = std::vector<uint8_t>;

// Creates or truncates the file and writes the whole buffer; a failed open or a short write ends
// the run. The parent directory must already exist, which SetUp sees to.
void Put(const std::string& path, const Bytes8& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) std::abort();
  std::fclose(f);
}

// Writes a length byte and then the characters, with no terminator or padding, so the rest of the
// field keeps its earlier fill: "msg7" becomes 4, m, s, g, 7. The string must stay under 256 bytes
// for its length to fit.
void PutName(uint8_t* field, const std::string& s) {
  field[0] = static_cast<uint8_t>(s.size());
  for (size_t i = 0; i < s.size(); ++i) field[1 + i] = static_cast<uint8_t>(s[i]);
}

std::string BaseName(const char* prefix, int i) {
  std::string s = prefix;
  s += std::to_string(i);
  return s;
}

// The input files of both stages, kept in memory so that each iteration starts from them.
struct Installation {
  std::vector<std::pair<std::string, Bytes8>> stage1;
  std::vector<std::pair<std::string, Bytes8>> stage3;

  // Stage 1 comes to 105 files and 7,778,950 bytes, stage 3 to 103 files and 3,828,750 bytes; both
  // begin with their own copies of the same three data files.
  Installation() {
    Bytes8 users(static_cast<size_t>(kUsers) * 1536, 0x41);
    for (int u = 0; u < kUsers; ++u) PutLEI32(users.data() + u * 1536, 1000 + u);
    Bytes8 mbases(static_cast<size_t>(kBases) * 640, 0);
    Bytes8 fbases(static_cast<size_t>(kBases) * 495, 0);
    for (int b = 0; b < kBases; ++b) {
      // These names must agree with the files added below: base 7 is msg7 under msgs/, and its
      // lastread file is msgs/msg7.jlr.
      PutName(mbases.data() + b * 640 + 116, BaseName("msg", b));
      PutName(mbases.data() + b * 640 + 157, "msgs/");
      mbases[static_cast<size_t>(b) * 640 + 485] = 1;
      PutName(fbases.data() + b * 495 + 104, BaseName("file", b));
    }
    for (auto* files : {&stage1, &stage3}) {
      files->push_back({"data/users.dat", users});
      files->push_back({"data/mbases.dat", mbases});
      files->push_back({"data/fbases.dat", fbases});
    }
    Bytes8 lastread(static_cast<size_t>(kUsers) * 16, 0x22);
    // Each 16-byte record gets its own little-endian number at offset 4, from 1 to 2000; the other
    // bytes stay 0x22.
    for (int r = 0; r < kUsers; ++r) PutLEI32(lastread.data() + r * 16 + 4, r + 1);
    Bytes8 list(static_cast<size_t>(kListRecords) * 121, 0x33);
    // The names file0 to file499 make the records differ from one another.
    for (int r = 0; r < kListRecords; ++r) PutName(list.data() + r * 121, BaseName("file", r));
    Bytes8 msg_scan(static_cast<size_t>(kUsers) * 2, 1);
    Bytes8 file_scan(static_cast<size_t>(kUsers) * 5, 1);
    for (int b = 0; b < kBases; ++b) {
      stage1.push_back({"msgs/" + BaseName("msg", b) + ".jlr", lastread});
      stage1.push_back({"data/" + BaseName("file", b) + ".dir", list});
      stage3.push_back({"msgs/" + BaseName("msg", b) + ".scn", msg_scan});
      stage3.push_back({"data/" + BaseName("file", b) + ".scn", file_scan});
    }
    Bytes8 groups(200 * 63, 0x05);
    stage1.push_back({"data/groups_g.dat", groups});
    stage1.push_back({"data/groups_f.dat", groups});
  }
};

// Built on the first call and shared, unchanged, by the benchmarks after that. They call it before
// their timed loop, so generating the data is not measured.
const Installation& Install() {
  static const Installation install;
  return install;
}

class AreasFixture : public benchmark::Fixture {
 public:
  void SetUp(const benchmark::State&) override {
    root_ = "/tmp/upgrade-bench-areas-" + std::to_string(getpid());
    std::filesystem::remove_all(root_);
    // The tree under copy/ mirrors the input directories, because CopyAll puts "copy/" in front of
    // each input path.
    for (const char* d : {"", "/data", "/msgs", "/copy", "/copy/data", "/copy/msgs"}) {
      std::filesystem::create_directories(root_ + d);
    }
    // The input paths and the data path in the header are relative, so the process must stand in
    // root_ before Restore or a conversion runs.
    if (chdir(root_.c_str()) != 0) std::abort();
    PutStr(header_.bytes, kDataPathField, "data/");
  }
  void TearDown(const benchmark::State&) override {
    // Leaves the directory first, so that the process is not left standing in one that has been
    // removed.
    if (chdir("/") != 0) std::abort();
    std::filesystem::remove_all(root_);
  }

 protected:
  void Restore(const std::vector<std::pair<std::string, Bytes8>>& files) {
    for (const auto& [path, bytes] : files) Put(path, bytes);
  }
  static int64_t Total(const std::vector<std::pair<std::string, Bytes8>>& files) {
    int64_t n = 0;
    for (const auto& f : files) n += static_cast<int64_t>(f.second.size());
    return n;
  }

  std::string root_;
  std::string out_;
  ConfigHeader header_;
};

BENCHMARK_F(AreasFixture, Stage1)(benchmark::State& state) {
  const auto& files = Install().stage1;
  for (auto _ : state) {
    // Rewriting the inputs is kept off the clock; only the conversion, with the setup of its
    // console and context, is timed.
    state.PauseTiming();
    Restore(files);
    state.ResumeTiming();
    upgrade::Console console(&out_, nullptr);
    upgrade::RunContext run(console, upgrade::DefaultPasswordCrypto());
    // The qualified name picks the program's own class. A bare Installation would be ambiguous
    // with the struct of input files in the unnamed namespace above.
    const upgrade::Installation inst(upgrade::SystemFs(), header_);
    UpdateMessagePointers110(inst, run);
    UpdateGroups110(inst, run);
    UpdateFileIndex110(inst, run);
  }
  // Throughput counts input bytes, not output, so that it compares directly with the plain copy of
  // the same files.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * Total(files));
}

BENCHMARK_F(AreasFixture, Stage3)(benchmark::State& state) {
  const auto& files = Install().stage3;
  for (auto _ : state) {
    state.PauseTiming();
    Restore(files);
    state.ResumeTiming();
    upgrade::Console console(&out_, nullptr);
    upgrade::RunContext run(console, upgrade::DefaultPasswordCrypto());
    if (!UpdateSCN112(upgrade::Installation(upgrade::SystemFs(), header_), run))
      state.SkipWithError("scan conversion failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * Total(files));
}

// The same input bytes of each stage, copied file by file.
void CopyAll(benchmark::State& state, const std::vector<std::pair<std::string, Bytes8>>& files) {
  for (auto _ : state) {
    for (const auto& f : files) {
      if (!FileCopy(upgrade::SystemFs(), f.first, "copy/" + f.first, false))
        state.SkipWithError("copy failed");
    }
  }
}

BENCHMARK_F(AreasFixture, PlainCopyStage1)(benchmark::State& state) {
  const auto& files = Install().stage1;
  // Once is enough here: the copies go under copy/, so the inputs need no rewriting between
  // iterations.
  Restore(files);
  CopyAll(state, files);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * Total(files));
}

BENCHMARK_F(AreasFixture, PlainCopyStage3)(benchmark::State& state) {
  const auto& files = Install().stage3;
  Restore(files);
  CopyAll(state, files);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * Total(files));
}

}  // namespace
}  // namespace upgrade
