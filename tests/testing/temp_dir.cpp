#include "tests/testing/temp_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace upgrade::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "upgrade-test-XXXXXX").string();
  char* made = mkdtemp(pattern.data());
  if (made == nullptr) std::abort();
  path_ = std::string(made) + "/";
  previous_cwd_ = std::filesystem::current_path().string();
  std::filesystem::current_path(path_);
}

TempDir::~TempDir() {
  std::filesystem::current_path(previous_cwd_);
  std::error_code ec;
  // Tests may have taken write rights away; give them back so the tree can go.
  for (auto& entry : std::filesystem::recursive_directory_iterator(path_, ec)) {
    std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(path_, ec);
}

void WriteFile(const std::string& path, const ByteVec& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}

ByteVec ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return ByteVec(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool Exists(const std::string& path) {
  return access(path.c_str(), F_OK) == 0;
}

void MakeDir(const std::string& path) {
  std::filesystem::create_directories(path);
}

void PutString(ByteVec& rec, size_t offset, const std::string& text) {
  rec.at(offset) = static_cast<uint8_t>(text.size());
  for (size_t i = 0; i < text.size(); ++i) rec.at(offset + 1 + i) = static_cast<uint8_t>(text[i]);
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

namespace {

// `out_path` empty: standard output on a pipe that the result collects.
StreamsResult Run(const std::string& out_path, const std::string& program,
                  const std::vector<std::string>& args) {
  int out_fds[2];
  int err_fds[2];
  if (pipe(out_fds) != 0) return {};
  if (pipe(err_fds) != 0) {
    close(out_fds[0]);
    close(out_fds[1]);
    return {};
  }
  const pid_t pid = fork();
  if (pid == 0) {
    if (out_path.empty()) {
      dup2(out_fds[1], STDOUT_FILENO);
    } else {
      const int out = open(out_path.c_str(), O_WRONLY);
      if (out < 0) _exit(126);
      dup2(out, STDOUT_FILENO);
      close(out);
    }
    dup2(err_fds[1], STDERR_FILENO);
    for (int fd : {out_fds[0], out_fds[1], err_fds[0], err_fds[1]}) close(fd);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  close(out_fds[1]);
  close(err_fds[1]);
  StreamsResult result;
  // Both at once: a program that fills one pipe while the other is read would never end.
  pollfd polled[2] = {{out_fds[0], POLLIN, 0}, {err_fds[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_streams = 2;
  while (open_streams > 0) {
    if (poll(polled, 2, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (polled[i].fd < 0 || polled[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = read(polled[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else {
        close(polled[i].fd);
        polled[i].fd = -1;
        --open_streams;
      }
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace

StreamsResult RunProgramStreams(const std::string& program, const std::vector<std::string>& args) {
  return Run("", program, args);
}

StreamsResult RunProgramOutputTo(const std::string& out_path, const std::string& program,
                                 const std::vector<std::string>& args) {
  return Run(out_path, program, args);
}

RunResult RunProgram(const std::string& program, const std::vector<std::string>& args) {
  StreamsResult ran = RunProgramStreams(program, args);
  // What the program says on standard error belongs in the test's log, as if it had written it
  // there itself.
  std::fwrite(ran.err.data(), 1, ran.err.size(), stderr);
  return {ran.status, std::move(ran.out)};
}

}  // namespace upgrade::testing

namespace upgrade::testing {

TreeSnapshot SnapshotTree(const std::string& dir) {
  TreeSnapshot entries;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    struct stat st {};
    const std::string path = entry.path().string();
    if (lstat(path.c_str(), &st) != 0) continue;
    std::string line = path + " mode " + std::to_string(st.st_mode) + " mtime " +
                       std::to_string(st.st_mtim.tv_sec) + "." +
                       std::to_string(st.st_mtim.tv_nsec) + " size " + std::to_string(st.st_size);
    if (S_ISREG(st.st_mode)) {
      const ByteVec bytes = ReadFile(path);
      line += " bytes " + std::string(bytes.begin(), bytes.end());
    }
    entries.push_back(std::move(line));
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

}  // namespace upgrade::testing
