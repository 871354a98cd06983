#include "tests/txn/installation.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "driver/chain.h"
#include "driver/upgrade.h"
#include "support/console.h"
#include "support/file_system.h"
#include "tests/testing/config_file.h"

namespace upgrade::testing {

// Names relative to the tree, with '/' between them on every system.
namespace fs = std::filesystem;

// The log of runs: every run appends its lines, and none reads it.
constexpr const char* kLogName = "upgrade.log";

Tree Snapshot(const std::string& dir) {
  Tree tree;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    // The log's name ends as the data files' own do where DataPath is a prefix of their names.
    if (!entry.is_regular_file() || entry.path().filename().string().ends_with(kLogName)) {
      continue;
    }
    tree[fs::relative(entry.path(), dir).generic_string()] = ReadFile(entry.path().string());
  }
  return tree;
}

void RunStages(size_t stages) {
  const Chain& chain = ProductionChain();
  std::string out;
  Console console(&out, nullptr);
  // The data at an entry version, as a run that kept nothing leaves it.
  const char* argv[] = {"upgrade", "--no-keep"};
  ASSERT_EQ(
      RunUpgrade(SystemFs(), Chain{chain.stages.subspan(0, stages), nullptr}, console, 2, argv), 0)
      << out;
}

void Restore(const Tree& tree) {
  std::vector<std::string> extra;
  for (const auto& entry : fs::recursive_directory_iterator(".")) {
    if (!entry.is_regular_file()) continue;
    std::string rel = fs::relative(entry.path(), ".").generic_string();
    if (tree.count(rel) == 0) extra.push_back(rel);
  }
  for (const std::string& rel : extra) fs::remove(rel);
  // The directory of kept data goes with its files: a run takes an empty one for what an earlier
  // run left.
  bool kept = false;
  for (const auto& [rel, bytes] : tree) kept = kept || rel.starts_with("data/upgrade.kept/");
  if (!kept) fs::remove_all("data/upgrade.kept");
  for (const auto& [rel, bytes] : tree) {
    // A fresh file: a name that shares its data with another (a hard link) must not drag the
    // other along.
    if (Exists(rel) && ReadFile(rel) == bytes) continue;
    fs::remove(rel);
    WriteFile(rel, bytes);
  }
}

Tree Masked(const Tree& tree) {
  Tree out = tree;
  // The list of kept data records devices, inodes, the time and digests of the converted files
  // (salts among them): the kept files themselves are compared.
  out.erase("data/upgrade.kept/list");
  for (auto& [rel, bytes] : out) {
    const bool users = rel == "data/users.dat";
    const bool file_scan = rel.starts_with("data/") && rel.ends_with(".scn");
    if (users && bytes.size() % 1536 == 0) {
      for (size_t at = 0; at < bytes.size(); at += 1536) {
        std::fill(bytes.begin() + at + 8, bytes.begin() + at + 109, 0);
      }
    }
    if (file_scan && bytes.size() % 9 == 0) {
      for (size_t at = 0; at < bytes.size(); at += 9) {
        std::fill(bytes.begin() + at + 5, bytes.begin() + at + 9, 0);
      }
    }
  }
  return out;
}

Inventory TakeInventory(const std::string& dir) {
  Inventory out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    // The log of runs records the runs, going back among them.
    if (e.path().lexically_relative(dir) == "data/upgrade.log") continue;
    // The entry itself, as the file layer sees it: a link is not followed. Windows has no owner
    // or group numbers (0 for every file) and gives the permission bits from the read-only
    // attribute.
    FileSystem& system = SystemFs();
    int fd = -1;
    if (system.Open(e.path().string(), Intent::kEntry, &fd) != 0) continue;
    FileInfo info;
    const int looked = system.StatFd(fd, &info);
    system.Close(fd);
    if (looked != 0) continue;
    const bool link = fs::is_symlink(e.symlink_status());
    std::string what = info.is_regular     ? "file "
                       : info.is_directory ? "dir "
                       : link              ? "link "
                                           : "other ";
    for (const uint64_t n : {uint64_t{info.mode}, uint64_t{info.uid}, uint64_t{info.gid}}) {
      what.append(std::to_string(n)).append(" ");
    }
    if (info.is_regular) {
      const ByteVec bytes = ReadFile(e.path().string());
      what.append(std::to_string(info.mtime)).append(".");
      what.append(std::to_string(info.mtime_nsec)).append(" ");
      what.append(bytes.begin(), bytes.end());
    } else if (link) {
      what.append("-> ").append(fs::read_symlink(e.path()).string());
    }
    // Relative by spelling: fs::relative would follow a link to its target.
    out[e.path().lexically_relative(dir).generic_string()] = what;
  }
  return out;
}

void PutBack(const std::string& pristine) {
  std::vector<fs::path> remove;
  for (const auto& e : fs::recursive_directory_iterator(".")) {
    const fs::path rel = e.path().lexically_relative(".");
    if (e.is_symlink() || !e.is_directory() || !fs::exists(fs::path(pristine) / rel)) {
      remove.push_back(rel);
    }
  }
  for (const fs::path& rel : remove) fs::remove_all(rel);
  for (const auto& e : fs::recursive_directory_iterator(pristine)) {
    const fs::path rel = e.path().lexically_relative(pristine);
    if (e.is_symlink()) {
      fs::copy_symlink(e.path(), rel);
    } else if (e.is_directory()) {
      fs::create_directories(rel);
      fs::permissions(rel, fs::status(e.path()).permissions());
    } else {
      fs::create_hard_link(e.path(), rel);
    }
  }
}

std::string StoredVersion() {
  return VersionOf(ReadFile("farlon.dat"));
}

bool WaitForFile(const std::string& path) {
  for (int i = 0; i < 10000 && !Exists(path); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return Exists(path);
}

void MakeInstallation(const std::string& dir) {
  // Two of everything keeps the fault loops short and still shows each kind of file.
  auto made =
      RunProgram(MAKE_SAMPLE_BINARY, {dir, "--preset", "small", "--seed", "3", "--users", "4",
                                      "--mbases", "2", "--fbases", "2", "--files", "4"});
  ASSERT_EQ(made.status, 0) << made.out;
}

void AddAliasedBases(Spelling spelling) {
  constexpr size_t kMessageBaseSize = 640;
  constexpr size_t kMessageBasePath = 157;
  constexpr size_t kFileBaseSize = 495;
  constexpr size_t kFileBaseName = 104;
  const std::string root = fs::current_path().string() + "/";
  ByteVec mbases = ReadFile("data/mbases.dat");
  ByteVec fbases = ReadFile("data/fbases.dat");
  ASSERT_GE(mbases.size(), kMessageBaseSize);
  ASSERT_GE(fbases.size(), kFileBaseSize);
  const ByteVec first_mbase(mbases.begin(), mbases.begin() + kMessageBaseSize);
  const ByteVec first_fbase(fbases.begin(), fbases.begin() + kFileBaseSize);
  const std::string path(
      first_mbase.begin() + kMessageBasePath + 1,
      first_mbase.begin() + kMessageBasePath + 1 + first_mbase[kMessageBasePath]);
  const std::string name(first_fbase.begin() + kFileBaseName + 1,
                         first_fbase.begin() + kFileBaseName + 1 + first_fbase[kFileBaseName]);
  // The generator names each message base's directory by its absolute path in the root.
  ASSERT_TRUE(path.starts_with(root)) << path;
  const std::string in_root = path.substr(root.size());  // "msgs/mb0001/"
  const std::string slash = in_root.substr(0, in_root.find('/'));
  const std::vector<std::string> paths = {root + slash + "//" + in_root.substr(slash.size() + 1),
                                          in_root, "./" + in_root};
  const std::vector<std::string> names = {"./" + name, "/" + name, "../data/" + name};
  for (size_t i = 0; i < paths.size(); ++i) {
    ByteVec rec = first_mbase;
    if (spelling == Spelling::kAliased) PutString(rec, kMessageBasePath, paths[i]);
    mbases.insert(mbases.end(), rec.begin(), rec.end());
    rec = first_fbase;
    if (spelling == Spelling::kAliased) PutString(rec, kFileBaseName, names[i]);
    fbases.insert(fbases.end(), rec.begin(), rec.end());
  }
  WriteFile("data/mbases.dat", mbases);
  WriteFile("data/fbases.dat", fbases);
}

void FreshInstallation::SetUp() {
  MakeInstallation(dir_.path() + "bbs");
  ASSERT_EQ(chdir((dir_.path() + "bbs").c_str()), 0);
  start_ = Snapshot();
  ASSERT_EQ(StoredVersion(), "1.10 A11");
}

}  // namespace upgrade::testing
