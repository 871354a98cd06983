// Speed of the password hashing: the floor (a plain PBKDF2-HMAC-SHA-512 loop, on one thread and
// on one thread per core at once) beside the user and password conversions on a large user file
// in a temporary directory, and the ratio of the conversions' rate to the all-core floor.
//
//   build/release/bench/users_bench [users]      (default 5000 users, all with a password)
#include <openssl/evp.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "convert/users/password.h"
#include "convert/users/user.h"
#include "convert/users/user110.h"
#include "driver/config_header.h"
#include "support/console.h"

namespace upgrade {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRepeats = 3;

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

void PlainKeys(size_t count) {
  unsigned char pass[64] = {1, 2, 3};
  unsigned char salt[32] = {4, 5, 6};
  unsigned char key[64];
  for (size_t i = 0; i < count; ++i) {
    pass[0] = static_cast<unsigned char>(i);
    if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(pass), 64, salt, 32, 1000, EVP_sha512(), 64,
                          key) != 1) {
      std::abort();
    }
  }
}

// Keys per second of `threads` threads deriving `total` keys between them; best of a few runs.
double FloorRate(unsigned threads, size_t total) {
  double best = 0;
  for (int r = 0; r < kRepeats; ++r) {
    const auto start = Clock::now();
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t) pool.emplace_back(PlainKeys, total / threads);
    for (std::thread& t : pool) t.join();
    best = std::max(best, static_cast<double>(total / threads * threads) / Seconds(start));
  }
  return best;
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

// Keys per second of one conversion over `users` users; best of a few runs. `prepare` puts the
// input file in place before each run.
template <typename Prepare>
double ConversionRate(bool (*convert)(unsigned), Prepare prepare, size_t users) {
  double best = 0;
  for (int r = 0; r < kRepeats; ++r) {
    prepare();
    std::string out;
    CaptureOutput capture(out);
    const auto start = Clock::now();
    if (!convert(std::thread::hardware_concurrency())) std::abort();
    best = std::max(best, static_cast<double>(users) / Seconds(start));
  }
  return best;
}

int Run(size_t users) {
  namespace fs = std::filesystem;
  std::string dir = (fs::temp_directory_path() / "upgrade-bench-XXXXXX").string();
  if (mkdtemp(dir.data()) == nullptr) return 1;
  dir += "/";
  PutStr(Header().bytes, kDataPathField, dir);
  const std::string dat = dir + "users.dat";
  const std::string neu = dir + "users.new";
  const std::string converted = dir + "users.converted";

  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  std::printf("users: %zu, threads: %u\n", users, cores);
  const double one = FloorRate(1, std::max<size_t>(users / cores, 200));
  const double all = FloorRate(cores, users);
  std::printf("floor, plain PBKDF2 loop, 1 thread:       %9.0f keys/s\n", one);
  std::printf("floor, plain PBKDF2 loop, %2u threads:     %9.0f keys/s\n", cores, all);

  const double user_rate = ConversionRate(
      ConvertUserBase, [&] { WriteUsers(dat, users); }, users);
  // The password conversion reads what the user conversion wrote: every OldPassword is set.
  fs::copy_file(neu, converted, fs::copy_options::overwrite_existing);
  const double pw_rate = ConversionRate(
      ConvertUserPasswords,
      [&] { fs::copy_file(converted, dat, fs::copy_options::overwrite_existing); }, users);
  std::printf("user conversion (1.10 -> 1.12):          %9.0f keys/s  ratio %.2f\n", user_rate,
              user_rate / all);
  std::printf("password conversion:                     %9.0f keys/s  ratio %.2f\n", pw_rate,
              pw_rate / all);
  fs::remove_all(dir);
  return 0;
}

}  // namespace
}  // namespace upgrade

int main(int argc, char** argv) {
  const size_t users = argc > 1 ? std::stoul(argv[1]) : 5000;
  return upgrade::Run(users == 0 ? 1 : users);
}
