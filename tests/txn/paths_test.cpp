// What farlon.dat's DataPath names, at every entry version, and bases whose paths spell one
// directory in several ways: the built program on a generated installation.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/testing/child.h"
#include "tests/testing/expected_output.h"
#include "tests/txn/installation.h"

namespace upgrade {
namespace {

using testing::ByteVec;
using testing::Differences;
using testing::kBanner;
using testing::kClosing;
using testing::Masked;
using testing::ReadFile;
using testing::Restore;
using testing::RunProgramStreams;
using testing::RunStages;
using testing::Snapshot;
using testing::Spelling;
using testing::StoredVersion;
using testing::Tree;
using testing::VersionLines;
using testing::WriteFile;

const std::string kBinary = UPGRADE_BINARY;

constexpr size_t kDataPathAt = 98;
constexpr const char* kPrefix = "pfx_";

// Writes `version` and `data_path` into farlon.dat, leaving every other byte.
void SetHeader(const std::string& version, const std::string& data_path) {
  ByteVec config = ReadFile("farlon.dat");
  testing::PutString(config, 0, version);
  testing::PutString(config, kDataPathAt, data_path);
  WriteFile("farlon.dat", config);
}

// The data directory's files renamed to the prefix "pfx_": "data/users.dat" is
// "data/pfx_users.dat", the file bases' lists and scan files alike.
void PrefixDataFiles() {
  for (const auto& [rel, bytes] : Snapshot()) {
    if (!rel.starts_with("data/")) continue;
    std::filesystem::rename(rel, "data/" + std::string(kPrefix) + rel.substr(5));
  }
}

// A tree whose data files carry the prefix, named as without it; farlon.dat, which names the
// prefix, left out.
Tree WithoutPrefix(const Tree& tree) {
  Tree out;
  const std::string prefixed = std::string("data/") + kPrefix;
  for (const auto& [rel, bytes] : tree) {
    if (rel == "farlon.dat") continue;
    out[rel.starts_with(prefixed) ? "data/" + rel.substr(prefixed.size()) : rel] = bytes;
  }
  return out;
}

Tree WithoutConfig(Tree tree) {
  tree.erase("farlon.dat");
  return tree;
}

struct Entry {
  const char* name;
  const char* version;
  size_t stages;  // the stages run before, from 1.10 A11
  std::vector<std::string> args;
  // What a run does there: converts, finds its data up to date, or meets no stage.
  enum { kConverts, kUpToDate, kNoStage } does;
};

struct Spelled {
  const char* name;
  std::string data_path;  // below the installation's root, whose path comes first
  bool prefixed;          // the data files carry the prefix
  // For a refusal: the line on standard output and the reason; empty for a valid spelling.
  std::string line;
  std::string reason;
};

class DataPaths : public testing::FreshInstallation {};

TEST_F(DataPaths, EverySpellingAtEveryEntryVersion) {
  const std::string root = std::filesystem::current_path().string() + "/";
  const Entry entries[] = {
      {"1.10 A11", "1.10 A11", 0, {}, Entry::kConverts},
      {"1.12 A37", "1.12 A37", 3, {}, Entry::kConverts},
      {"1.12 A39", "1.12 A39", 4, {}, Entry::kConverts},
      {"up to date", "1.12 A40", 5, {}, Entry::kUpToDate},
      {"PASSWORD", "1.12 A40", 5, {"PASSWORD"}, Entry::kConverts},
      {"no stage", "1.12 a40", 5, {}, Entry::kNoStage},
  };
  const std::string check = ": check DataPath in FARLON.DAT";
  const Spelled spellings[] = {
      {"typo prefix", root + "data/x", false,
       "DataPath " + root +
           "data/x in FARLON.DAT names no directory, and no data file's name begins with it" +
           check,
       "DataPath " + root + "data/x in farlon.dat names no directory and no data file"},
      {"prefix of the data files", root + "data/" + kPrefix, true, "", ""},
      {"missing directory part", root + "nodir/" + kPrefix, true,
       "Data directory " + root + "nodir/ does not exist" + check,
       "the data directory " + root + "nodir/ does not exist"},
      {"NUL", root + std::string("da\0ta/", 6), false,
       "DataPath in FARLON.DAT holds a zero byte, which no file name can hold" + check,
       "DataPath in farlon.dat holds a zero byte"},
      {"no separator", root + "data", false,
       "DataPath " + root + "data in FARLON.DAT is missing its trailing separator: write it as " +
           root + "data/",
       "DataPath " + root + "data in farlon.dat is missing its trailing separator"},
  };
  for (const Entry& entry : entries) {
    Restore(start_);
    RunStages(entry.stages);
    if (entry.does == Entry::kNoStage) SetHeader(entry.version, root + "data/");
    ASSERT_EQ(StoredVersion(), entry.version);
    const Tree at_entry = Snapshot();
    // The same run with the data where farlon.dat names it.
    ASSERT_EQ(RunProgramStreams(kBinary, entry.args).status, 0);
    const Tree reference = Masked(WithoutConfig(Snapshot()));
    const std::string reached = StoredVersion();

    for (const Spelled& spelled : spellings) {
      SCOPED_TRACE(std::string(entry.name) + ", " + spelled.name);
      Restore(at_entry);
      if (spelled.prefixed) PrefixDataFiles();
      SetHeader(entry.version, spelled.data_path);
      // A backup that no journal lists: only a run over a usable data directory removes it.
      if (!spelled.line.empty()) WriteFile("data/upgrade.undo.7", {1, 2, 3});
      const Tree before = Snapshot();
      const auto r = RunProgramStreams(kBinary, entry.args);
      const std::string head = kBanner + VersionLines(entry.version);

      if (entry.does == Entry::kUpToDate || entry.does == Entry::kNoStage) {
        // Reported as always, whatever DataPath says: nothing would run there.
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, head + (entry.does == Entry::kUpToDate
                                     ? "No actions to take, your data files are up to date\n"
                                     : kClosing));
        EXPECT_EQ(r.err, "");
        if (!spelled.line.empty()) {
          EXPECT_EQ(Differences(Snapshot(), before), "");
        }
        continue;
      }
      if (!spelled.line.empty()) {
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, head + spelled.line + "\n");
        EXPECT_EQ(r.err, "upgrade: " + spelled.reason + "\n");
        EXPECT_EQ(Differences(Snapshot(), before), "");
        if (entry.args.empty()) {
          const auto dry = RunProgramStreams(kBinary, {"--check"});
          EXPECT_EQ(dry.status, 1);
          EXPECT_EQ(
              testing::Unwrapped(dry.out),
              head + spelled.line + "\n\nA run would refuse to start: " + spelled.reason + ".\n");
          EXPECT_EQ(Differences(Snapshot(), before), "");
        }
        continue;
      }
      // A prefix that the data files begin with: converted as the same files without it.
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_EQ(StoredVersion(), reached);
      EXPECT_EQ(Differences(Masked(WithoutPrefix(Snapshot())), reference), "");
    }
  }
}

// A SystemPath that names another installation (a copy that still names the original): where
// nothing would run, the run says what it always says and looks for nothing left by an earlier
// run, here or in the data directory that farlon.dat names.
TEST_F(DataPaths, AnotherInstallationsSystemPathWhereNothingWouldRun) {
  constexpr size_t kSystemPathAt = 17;
  std::filesystem::create_directories("../original");
  const std::string original = std::filesystem::canonical("../original").string() + "/";
  for (const char* version : {"1.12 A40", "1.12 a40"}) {
    SCOPED_TRACE(version);
    Restore(start_);
    ByteVec config = ReadFile("farlon.dat");
    testing::PutString(config, 0, version);
    testing::PutString(config, kSystemPathAt, original);
    WriteFile("farlon.dat", config);
    WriteFile("data/upgrade.undo.3", {9});
    const Tree before = Snapshot();
    const auto r = RunProgramStreams(kBinary);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kBanner + VersionLines(version) +
                         (std::string(version) == "1.12 A40"
                              ? "No actions to take, your data files are up to date\n"
                              : kClosing));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(Differences(Snapshot(), before), "");
  }
}

// The bases' files as the tree holds them: the base files themselves, which spell the paths,
// left out.
Tree BaseFilesOf(Tree tree) {
  tree.erase("data/mbases.dat");
  tree.erase("data/fbases.dat");
  return Masked(tree);
}

class AliasedBases : public testing::FreshInstallation {
 protected:
  struct Result {
    Tree tree;
    // The dry run's report before the run, up to its estimate of the time, whose measured rate
    // differs from one check to the next.
    std::string check;
    std::string out;
  };

  // The installation brought to `stages` stages, the bases added, then the check and the run.
  Result Converted(size_t stages, Spelling spelling) {
    Restore(start_);
    RunStages(stages);
    testing::AddAliasedBases(spelling);
    // The check's lines on the last run hold its time, which differs from run to run.
    std::filesystem::remove("data/upgrade.log");
    Result result;
    const auto dry = RunProgramStreams(kBinary, {"--check"});
    EXPECT_EQ(dry.status, 0) << dry.out;
    result.check = dry.out.substr(0, dry.out.find("\nA run would take "));
    const auto r = RunProgramStreams(kBinary);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(testing::WithoutSummary(r.err), "");
    EXPECT_EQ(StoredVersion(), "1.12 A40");
    result.tree = BaseFilesOf(Snapshot());
    result.out = r.out;
    return result;
  }
};

TEST_F(AliasedBases, ConvertAsBasesThatSpellTheirPathsAlike) {
  struct From {
    const char* version;
    size_t stages;
    const char* counted;  // a line of the dry run that counts each shared file once
  };
  const From froms[] = {
      {"1.10 A11", 0, "    rewrites 2 lastread files (.jlr): "},
      {"1.12 A19", 2, "    writes 4 scan files (.scn) of 4 records each\n"},
  };
  for (const From& from : froms) {
    SCOPED_TRACE(from.version);
    const Result identical = Converted(from.stages, Spelling::kIdentical);
    const Result aliased = Converted(from.stages, Spelling::kAliased);
    EXPECT_NE(identical.check.find(from.counted), std::string::npos) << identical.check;
    EXPECT_EQ(aliased.check, identical.check);
    EXPECT_EQ(aliased.out, identical.out);
    EXPECT_EQ(Differences(aliased.tree, identical.tree), "");
  }
}

}  // namespace
}  // namespace upgrade
