// The built program on the large generated installation, killed with SIGKILL at 20 instants
// spread over one run (seeded, one in each twentieth of most of the run's measured duration), each
// kill followed by a normal run: the files end as a run that was never killed leaves them. Slow: it
// has a ctest label of its own and runs in the release build.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/testing/expected_output.h"
#include "tests/txn/installation.h"

namespace upgrade {
namespace {

using testing::Child;
using testing::Differences;
using testing::Ended;
using testing::kClosing;
using testing::kLatest;
using testing::ReadFile;
using testing::RunWith;
using testing::Start;
using testing::StoredVersion;
using testing::TempDir;
using testing::Tree;
using testing::Wait;

namespace fs = std::filesystem;

const std::string kBinary = UPGRADE_BINARY;
constexpr int kKills = 20;
constexpr uint32_t kSeed = 20240611;
// Runs after the first, on files the page cache already holds, are quicker: the instants are
// spread over this share of the measured run.
constexpr double kSpread = 0.8;

// Every regular file under the current directory by its relative path, but the log of runs and
// what the masking leaves out: a digest of its bytes with the run-to-run differences masked, one
// file in memory at a time.
std::map<std::string, size_t> Digests() {
  std::map<std::string, size_t> out;
  for (const auto& entry : fs::recursive_directory_iterator(".")) {
    if (!entry.is_regular_file() || entry.path().filename() == "upgrade.log") continue;
    const std::string rel = fs::relative(entry.path(), ".").string();
    const Tree masked = testing::Masked({{rel, ReadFile(rel)}});
    // The masking leaves out what differs from run to run as a whole (the kept data's list).
    const auto kept = masked.find(rel);
    if (kept == masked.end()) continue;
    const testing::ByteVec& bytes = kept->second;
    out[rel] = std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
  return out;
}

// The installation's paths are absolute: it is put back at the same place from a copy.
void PutBack(const std::string& pristine, const std::string& work) {
  ASSERT_EQ(chdir(pristine.c_str()), 0);
  fs::remove_all(work);
  fs::copy(pristine, work, fs::copy_options::recursive);
  ASSERT_EQ(chdir(work.c_str()), 0);
}

TEST(LargeInstallation, KillsAtRandomInstantsEndAsACleanRun) {
  TempDir dir;
  const std::string work = dir.path() + "bbs";
  const std::string pristine = dir.path() + "pristine";
  std::vector<std::string> sample = {work, "--preset", "large", "--seed", "5"};
  // Under an emulator (the cross builds' tests) hashing the large preset's 20,000 passwords
  // twenty times over takes half an hour on two cores: such a run names fewer users here. The
  // stages, bases and files stay those of the large preset.
  if (const char* users = std::getenv("UPGRADE_KILL_TEST_USERS"); users != nullptr) {
    sample.insert(sample.end(), {"--users", users});
  }
  const Ended made = RunWith(MAKE_SAMPLE_BINARY, sample);
  ASSERT_EQ(made.status, 0) << made.out;
  fs::copy(work, pristine, fs::copy_options::recursive);
  ASSERT_EQ(chdir(work.c_str()), 0);

  const auto began = std::chrono::steady_clock::now();
  const Ended clean = RunWith(kBinary, {});
  const auto duration = std::chrono::steady_clock::now() - began;
  ASSERT_EQ(clean.status, 0) << clean.out;
  ASSERT_EQ(StoredVersion(), kLatest);
  const std::map<std::string, size_t> reference = Digests();
  // The large preset: hundreds of message and file bases, every stage with work to do.
  ASSERT_GT(reference.size(), 1000u);

  std::mt19937 random(kSeed);
  std::uniform_real_distribution<double> within(0.0, 1.0);
  // How long a run takes, as far as the runs so far tell: a run that ends before its kill shows
  // that runs are quicker now (a warm page cache, a quieter machine), and its instant is drawn
  // again over a shorter span.
  auto span = duration;
  constexpr int kAttempts = 4;
  int killed = 0;
  for (int i = 0; i < kKills; ++i) {
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      PutBack(pristine, work);
      const auto delay = std::chrono::duration_cast<std::chrono::microseconds>(
          span * (kSpread * (i + within(random)) / kKills));
      SCOPED_TRACE("killed after " + std::to_string(delay.count() / 1000) + " ms");
      const Child run = Start(kBinary, {}, {});
      std::this_thread::sleep_for(delay);
      kill(run.pid, SIGKILL);
      const Ended first = Wait(run);
      const bool landed = first.status == -SIGKILL;

      const Ended next = RunWith(kBinary, {});
      EXPECT_EQ(next.status, 0) << next.out << next.err;
      EXPECT_TRUE(next.out.ends_with(kClosing) ||
                  next.out.find("No actions to take") != std::string::npos)
          << next.out;
      EXPECT_EQ(StoredVersion(), kLatest);
      EXPECT_EQ(Differences(Digests(), reference), "");
      if (landed) {
        ++killed;
        break;
      }
      span = std::chrono::duration_cast<std::chrono::steady_clock::duration>(delay / kSpread);
    }
  }
  // Most instants fall inside the run, not after its end.
  EXPECT_GE(killed, kKills * 3 / 4);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
}

}  // namespace
}  // namespace upgrade
