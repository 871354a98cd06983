// Speed of the password hashing: the floor (a plain PBKDF2-HMAC-SHA-512 loop, on one thread and
// on one thread per core at once) beside the user and password conversions on a large user file
// in a temporary directory, and the ratio of the conversions' rate to the all-core floor.
//
//   build/release/bench/users_bench [users]      (default 5000 users, all with a password)
#include <openssl/evp.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "convert/config_header.h"
#include "convert/users/password.h"
#include "convert/users/user.h"
#include "convert/users/user110.h"
#include "support/console.h"
#include "support/file_system.h"

namespace upgrade {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRounds = 5;

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// Derives keys until `left` runs out. The threads share one count, as the conversion's workers
// share one queue, so that a thread the machine slows down does not set the time alone.
void PlainKeys(std::atomic<int64_t>& left) {
  unsigned char pass[64] = {1, 2, 3};
  unsigned char salt[32] = {4, 5, 6};
  unsigned char key[64];
  while (left.fetch_sub(1) > 0) {
    ++pass[0];
    if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(pass), 64, salt, 32, 1000, EVP_sha512(), 64,
                          key) != 1) {
      std::abort();
    }
  }
}

// Keys per second of `threads` threads deriving `total` keys between them.
double FloorRate(unsigned threads, size_t total) {
  std::atomic<int64_t> left{static_cast<int64_t>(total)};
  const auto start = Clock::now();
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) pool.emplace_back(PlainKeys, std::ref(left));
  for (std::thread& t : pool) t.join();
  return static_cast<double>(total) / Seconds(start);
}

void WriteUsers(const std::string& path, size_t users) {
  std::vector<char> rec(kRecUser110Size, 0);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  for (size_t i = 0; i < users; ++i) {
    const std::string pw = "pass" + std::to_string(i);
    rec[70] = static_cast<char>(pw.size());
    std::copy(pw.begin(), pw.end(), rec.begin() + 71);
    out.write(rec.data(), static_cast<std::streamsize>(rec.size()));
  }
  if (!out) std::abort();
}

// Seconds of one conversion on every core, in `run` (whose console captures its output).
double TimeConversion(const Installation& inst, RunContext& run,
                      bool (*convert)(const Installation&, RunContext&, unsigned)) {
  const auto start = Clock::now();
  if (!convert(inst, run, std::thread::hardware_concurrency())) std::abort();
  return Seconds(start);
}

int Run(size_t users) {
  namespace fs = std::filesystem;
  std::string dir = (fs::temp_directory_path() / "upgrade-bench-XXXXXX").string();
  if (mkdtemp(dir.data()) == nullptr) return 1;
  dir += "/";
  Installation inst(SystemFs());
  PutStr(inst.header().bytes, kDataPathField, dir);
  // One run's context for every conversion, as one run of the program has.
  std::string out;
  Console console(&out, nullptr);
  RunContext run(console, DefaultPasswordCrypto());
  const std::string dat = dir + "users.dat";
  const std::string neu = dir + "users.new";
  const std::string old_users = dir + "users.110";
  const std::string converted = dir + "users.112";
  const auto copy = [](const std::string& from, const std::string& to) {
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  };

  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  std::printf("users: %zu, threads: %u, best of %d rounds\n", users, cores, kRounds);
  WriteUsers(old_users, users);
  double one = 0, all = 0, user_rate = 0, pw_rate = 0, pass_seconds = 1e9;
  // The measurements alternate, so that each sees the machine in the same state as the others.
  for (int round = 0; round < kRounds; ++round) {
    one = std::max(one, FloorRate(1, std::max<size_t>(users / cores, 100)));
    all = std::max(all, FloorRate(cores, users));
    copy(old_users, dat);
    user_rate = std::max(user_rate,
                         static_cast<double>(users) / TimeConversion(inst, run, ConvertUserBase));
    // The password conversion reads what the user conversion wrote: every OldPassword is set.
    copy(neu, converted);
    copy(converted, dat);
    pw_rate = std::max(
        pw_rate, static_cast<double>(users) / TimeConversion(inst, run, ConvertUserPasswords));
    // Once more on its own output: nothing left to hash, the pass over the file alone.
    copy(neu, dat);
    pass_seconds = std::min(pass_seconds, TimeConversion(inst, run, ConvertUserPasswords));
  }
  std::printf("floor, plain PBKDF2 loop, 1 thread:       %9.0f keys/s\n", one);
  std::printf("floor, plain PBKDF2 loop, %2u threads:     %9.0f keys/s\n", cores, all);
  std::printf("user conversion (1.10 -> 1.12):          %9.0f keys/s   ratio %.2f\n", user_rate,
              user_rate / all);
  std::printf("password conversion:                     %9.0f keys/s   ratio %.2f\n", pw_rate,
              pw_rate / all);
  std::printf("password conversion, nothing to hash:    %9.3f s\n", pass_seconds);
  fs::remove_all(dir);
  return 0;
}

}  // namespace
}  // namespace upgrade

int main(int argc, char** argv) {
  const size_t users = argc > 1 ? std::stoul(argv[1]) : 5000;
  return upgrade::Run(users == 0 ? 1 : users);
}
