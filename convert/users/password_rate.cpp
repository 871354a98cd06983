/*
 * Times real SetUserPWs batches on as many threads as AllCores() reports, the calling thread among
 * them, until a shared deadline, and divides the passwords hashed by the time elapsed.
 */
#include "convert/users/password_rate.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "convert/users/password.h"
#include "convert/users/user_file.h"

namespace upgrade {

PasswordRate MeasurePasswordRate(std::chrono::milliseconds span) {
  using Clock = std::chrono::steady_clock;
  // Batches as large as the conversions hand to the core, so that every vector lane is busy.
  constexpr size_t kBatch = 16;
  const unsigned threads = AllCores();
  std::atomic<uint64_t> hashed{0};
  std::atomic<bool> failed{false};
  const PasswordCrypto crypto = DefaultPasswordCrypto();
  const Clock::time_point start = Clock::now();
  const Clock::time_point end = start + span;
  auto work = [&] {
    std::vector<std::array<uint8_t, NewUserPasswordRecord::kSize>> records(kBatch);
    std::vector<PasswordJob> jobs;
    // Each job points into `records`, so that vector must not be resized while the jobs are in
    // use.
    for (auto& record : records) jobs.push_back({"a password of some length", record});
    do {
      if (SetUserPWs(crypto, jobs, kPasswordIterations) != PasswordResult::kOk) {
        failed = true;
        return;
      }
      hashed += kBatch;
    } while (Clock::now() < end);
  };
  std::vector<std::thread> pool;
  for (unsigned i = 1; i < threads; ++i) pool.emplace_back(work);
  work();
  for (std::thread& t : pool) t.join();
  // Read after the joins: batches that overrun the deadline are counted, so their time must be
  // too. 320 passwords in 0.5 seconds give 640 per second.
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (failed || seconds <= 0) return {0, threads};
  return {static_cast<double>(hashed.load()) / seconds, threads};
}

}  // namespace upgrade
