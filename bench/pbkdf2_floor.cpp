// The hashing floor of a password conversion: how many PBKDF2-HMAC-SHA-512 derivations of the
// kind the password records use (1000 iterations, 64-byte key, 32-byte salt) this machine
// makes per second with one thread per core, and so how long N of them take at the least.
//
//   pbkdf2_floor [N]     prints "rate=<per second> threads=<t> floor=<seconds for N>"
#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
  const double count = argc > 1 ? std::strtod(argv[1], nullptr) : 0.0;
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  constexpr auto kRun = std::chrono::seconds(2);

  std::atomic<bool> stop{false};
  std::atomic<bool> failed{false};
  std::vector<unsigned long long> done(threads, 0);
  std::vector<std::thread> pool;
  const auto start = std::chrono::steady_clock::now();
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      unsigned char password[64] = {static_cast<unsigned char>(t)};
      unsigned char salt[32] = {1, 2, 3};
      unsigned char key[64];
      unsigned long long n = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password), sizeof password, salt,
                              sizeof salt, 1000, EVP_sha512(), sizeof key, key) != 1) {
          failed = true;
          break;
        }
        password[1] = key[0];
        ++n;
      }
      done[t] = n;
    });
  }
  std::this_thread::sleep_for(kRun);
  stop = true;
  for (auto& th : pool) th.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (failed) {
    std::fprintf(stderr, "pbkdf2_floor: PKCS5_PBKDF2_HMAC failed\n");
    return 1;
  }
  unsigned long long total = 0;
  for (unsigned long long n : done) total += n;
  const double rate = static_cast<double>(total) / seconds;
  std::printf("rate=%.0f threads=%u floor=%.3f\n", rate, threads, count / rate);
  return 0;
}
