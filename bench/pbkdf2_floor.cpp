// The hashing floor of a password conversion: how many PBKDF2-HMAC-SHA-512 derivations of the
// kind the password records use (1000 iterations, 64-byte key, 32-byte salt) this machine makes
// per second with one thread per core it may run on (taskset narrows them), through a plain
// PKCS5_PBKDF2_HMAC loop, and so how long N of them take at the least; then the same rate
// through the program's own core (support/pbkdf2.h) on its fastest path, in batches that fill
// its lanes. The two are measured in turn, twice, and the best of each kept, so that a neighbour
// on a shared machine weighs on both alike.
//
//   pbkdf2_floor [N]   prints "rate=<plain per second> threads=<t> floor=<seconds for N>
//                              core_rate=<per second> path=<name>"
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "support/pbkdf2.h"
#include "support/platform/process.h"

namespace {

// Derivations per second of `one` (which makes `per_call` of them) on `threads` threads.
template <typename F>
double Rate(unsigned threads, unsigned per_call, F one, bool& failed) {
  constexpr auto kRun = std::chrono::milliseconds(1500);
  std::atomic<bool> stop{false};
  std::atomic<bool> bad{false};
  std::vector<unsigned long long> done(threads, 0);
  std::vector<std::thread> pool;
  const auto start = std::chrono::steady_clock::now();
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      unsigned long long n = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        if (!one(t)) {
          bad = true;
          break;
        }
        n += per_call;
      }
      done[t] = n;
    });
  }
  std::this_thread::sleep_for(kRun);
  stop = true;
  for (auto& th : pool) th.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  failed = failed || bad;
  unsigned long long total = 0;
  for (unsigned long long n : done) total += n;
  return static_cast<double>(total) / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const double count = argc > 1 ? std::strtod(argv[1], nullptr) : 0.0;
  const unsigned threads = upgrade::AllCores();
  const upgrade::Pbkdf2Path path = upgrade::Pbkdf2Fastest();
  const unsigned batch = static_cast<unsigned>(2 * upgrade::Pbkdf2Lanes(path));

  auto plain = [](unsigned t) {
    thread_local unsigned char password[64] = {static_cast<unsigned char>(t)};
    thread_local unsigned char salt[32] = {1, 2, 3};
    unsigned char key[64];
    if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password), sizeof password, salt,
                          sizeof salt, 1000, EVP_sha512(), sizeof key, key) != 1) {
      return false;
    }
    password[1] = key[0];
    return true;
  };
  auto core = [batch](unsigned t) {
    thread_local std::vector<unsigned char> passwords(64 * batch, static_cast<unsigned char>(t));
    thread_local std::vector<unsigned char> salts(32 * batch, 7);
    thread_local std::vector<unsigned char> keys(64 * batch);
    thread_local std::vector<upgrade::Pbkdf2Job> jobs = [&] {
      std::vector<upgrade::Pbkdf2Job> js(batch);
      for (unsigned i = 0; i < batch; ++i) {
        js[i] = {{passwords.data() + 64 * i, 64},
                 {salts.data() + 32 * i, 32},
                 1000,
                 {keys.data() + 64 * i, 64}};
      }
      return js;
    }();
    if (!upgrade::Pbkdf2HmacSha512(jobs)) return false;
    passwords[1] = keys[0];
    return true;
  };

  bool failed = false;
  double plain_rate = 0;
  double core_rate = 0;
  for (int round = 0; round < 2; ++round) {
    plain_rate = std::max(plain_rate, Rate(threads, 1, plain, failed));
    core_rate = std::max(core_rate, Rate(threads, batch, core, failed));
  }
  if (failed) {
    std::fprintf(stderr, "pbkdf2_floor: a derivation failed\n");
    return 1;
  }
  std::printf("rate=%.0f threads=%u floor=%.3f core_rate=%.0f path=%s\n", plain_rate, threads,
              count / plain_rate, core_rate, upgrade::Pbkdf2PathName(path));
  return 0;
}
