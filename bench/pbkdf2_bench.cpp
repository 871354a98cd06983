// The program's own PBKDF2-HMAC-SHA-512 core against a plain PKCS5_PBKDF2_HMAC loop, for the
// derivations of the password records (64-byte password digest, 32-byte salt, 1000 iterations,
// 64-byte key): keys per second on one thread, and on one thread per core the process may run
// on (so `taskset -c 0,1` measures two cores), for every path this processor supports, with
// the ratio of each to the plain loop measured beside it in the same run.
//
//   build/release/bench/pbkdf2_bench [seconds per figure and round, default 1]
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

#include "support/pbkdf2.h"
#include "support/platform/process.h"

namespace upgrade {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kPassword = 64;
constexpr size_t kSalt = 32;
constexpr uint32_t kIterations = 1000;
constexpr size_t kKey = 64;
// Jobs per call: what a worker of the conversion would hand over at once, a multiple of every
// lane count.
constexpr size_t kBatch = 32;
constexpr int kRounds = 3;

// Runs `work` (which derives some keys and returns how many) on `threads` threads for about
// `seconds`; keys per second of them all.
double Rate(unsigned threads, double seconds, const std::function<size_t(unsigned)>& work) {
  std::atomic<bool> stop{false};
  std::vector<size_t> done(threads, 0);
  std::vector<std::thread> pool;
  const auto start = Clock::now();
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      while (!stop.load(std::memory_order_relaxed)) done[t] += work(t);
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (std::thread& th : pool) th.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  size_t total = 0;
  for (size_t n : done) total += n;
  return static_cast<double>(total) / elapsed;
}

size_t PlainKeys(unsigned thread) {
  thread_local unsigned char pass[kPassword] = {static_cast<unsigned char>(thread), 1, 2};
  thread_local unsigned char salt[kSalt] = {4, 5, 6};
  unsigned char key[kKey];
  if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(pass), kPassword, salt, kSalt, kIterations,
                        EVP_sha512(), kKey, key) != 1) {
    std::abort();
  }
  pass[3] = key[0];
  return 1;
}

size_t CoreKeys(unsigned thread, Pbkdf2Path path) {
  thread_local std::vector<uint8_t> buffer(kBatch * (kPassword + kSalt + kKey),
                                           static_cast<uint8_t>(thread));
  std::vector<Pbkdf2Job> jobs;
  jobs.reserve(kBatch);
  for (size_t i = 0; i < kBatch; ++i) {
    uint8_t* at = buffer.data() + i * (kPassword + kSalt + kKey);
    at[0] = static_cast<uint8_t>(i);
    jobs.push_back(
        {{at, kPassword}, {at + kPassword, kSalt}, kIterations, {at + kPassword + kSalt, kKey}});
  }
  if (!Pbkdf2HmacSha512(jobs, path)) std::abort();
  // The next batch hashes other passwords.
  for (size_t i = 0; i < kBatch; ++i) buffer[i * (kPassword + kSalt + kKey) + 1] ^= jobs[i].key[0];
  return kBatch;
}

}  // namespace
}  // namespace upgrade

int main(int argc, char** argv) {
  using namespace upgrade;
  const double seconds = argc > 1 ? std::strtod(argv[1], nullptr) : 1.0;
  const unsigned cores = AllCores();
  std::printf("PBKDF2-HMAC-SHA-512, %u iterations, %zu-byte key; fastest path here: %s\n",
              kIterations, kKey, Pbkdf2PathName(Pbkdf2Fastest()));
  const Pbkdf2Path paths[] = {Pbkdf2Path::kPortable, Pbkdf2Path::kAvx2, Pbkdf2Path::kAvx512};
  for (const unsigned threads : {1u, cores}) {
    // The machine may be shared: each figure is the best of rounds taken in turn with the
    // others, so that a burst of other work does not land on one figure alone.
    double plain = 0;
    double best[std::size(paths)] = {};
    for (int round = 0; round < kRounds; ++round) {
      plain = std::max(plain, Rate(threads, seconds, PlainKeys));
      for (size_t p = 0; p < std::size(paths); ++p) {
        if (!Pbkdf2Supported(paths[p])) continue;
        const Pbkdf2Path path = paths[p];
        best[p] = std::max(
            best[p], Rate(threads, seconds, [path](unsigned t) { return CoreKeys(t, path); }));
      }
    }
    const char* plural = threads == 1 ? " " : "s";
    std::printf("%2u thread%s  plain PKCS5_PBKDF2_HMAC %9.0f keys/s\n", threads, plural, plain);
    for (size_t p = 0; p < std::size(paths); ++p) {
      if (!Pbkdf2Supported(paths[p])) {
        std::printf("%2u thread%s  %-22s (not supported by this processor)\n", threads, plural,
                    Pbkdf2PathName(paths[p]));
        continue;
      }
      std::printf("%2u thread%s  %-22s %9.0f keys/s  ratio %.2f\n", threads, plural,
                  Pbkdf2PathName(paths[p]), best[p], best[p] / plain);
    }
    if (cores == 1) break;
  }
  return 0;
}
