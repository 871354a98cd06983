/*
 * Derives the keys of a list of jobs by cutting them into 64-byte output blocks and keeping a
 * fixed number of lanes busy with those blocks. Pbkdf2HmacSha512 checks the path and the iteration
 * counts, then starts Derive with the lane count and iteration loop that belong together. Derive
 * pulls blocks from one TaskSource, which prepares the HMAC states and the first U value with
 * Sha512Stream, and lets the loop do the remaining iterations. Lanes hold blocks rather than jobs,
 * so one long key can occupy several lanes at once. Words stay in native order until WriteLane
 * stores them big-endian.
 */
#include "support/pbkdf2.h"

#include <algorithm>
#include <cstring>

#include "support/pbkdf2_kernel.h"
#include "support/pbkdf2_lanes.h"
#include "support/platform/crypto.h"

#if defined(__x86_64__) || defined(__i386__)
#define UPGRADE_PBKDF2_X86 1
#endif

namespace upgrade {
namespace {

using pbkdf2_detail::IterateFn;

constexpr size_t kBlock = 128;  // SHA-512 block
constexpr size_t kDigest = 64;  // SHA-512 digest, and one PBKDF2 output block

constexpr uint64_t kSha512Iv[8] = {
    0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b, 0xa54ff53a5f1d36f1,
    0x510e527fade682d1, 0x9b05688c2b3e6c1f, 0x1f83d9abfb41bd6b, 0x5be0cd19137e2179,
};

uint64_t LoadBe64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}

void StoreBe64(uint64_t v, uint8_t* p) {
  for (int i = 7; i >= 0; --i) {
    p[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}

// SHA-512 over a message of any length, started from a given state after `consumed` bytes: the
// few hashes of a derivation that are not of the fixed 64-byte form.
class Sha512Stream {
 public:
  // `consumed` must be a multiple of 128, because the buffer starts empty and the state is taken
  // to cover whole blocks. It counts only towards the length in the padding.
  Sha512Stream(const uint64_t (&state)[8], uint64_t consumed) : total_(consumed) {
    std::copy(std::begin(state), std::end(state), state_);
  }
  ~Sha512Stream() {
    SecureZero(state_, sizeof state_);
    SecureZero(buffer_, sizeof buffer_);
  }
  Sha512Stream(const Sha512Stream&) = delete;
  Sha512Stream& operator=(const Sha512Stream&) = delete;

  // A full buffer is compressed at once, so `fill_` is below 128 on return; Final relies on that
  // room for its 0x80 byte.
  void Update(std::span<const uint8_t> data) {
    total_ += data.size();
    while (!data.empty()) {
      const size_t take = std::min(data.size(), kBlock - fill_);
      std::memcpy(buffer_ + fill_, data.data(), take);
      fill_ += take;
      data = data.subspan(take);
      if (fill_ == kBlock) {
        CompressBuffer();
        fill_ = 0;
      }
    }
  }

  // Ends the stream: the state is overwritten by the padding blocks, so neither Update nor Final
  // may follow.
  void Final(uint64_t (&digest)[8]) {
    const uint64_t bits = total_ * 8;
    buffer_[fill_++] = 0x80;
    // The last 16 bytes of a block belong to the length. With 111 bytes buffered the 0x80 makes
    // 112 and the length still fits; with 112 it makes 113, and an extra block is needed.
    if (fill_ > kBlock - 16) {
      std::memset(buffer_ + fill_, 0, kBlock - fill_);
      CompressBuffer();
      fill_ = 0;
    }
    // The bit count is 128 bits wide; its upper half is 0 for any message held in memory.
    std::memset(buffer_ + fill_, 0, kBlock - 8 - fill_);
    StoreBe64(bits, buffer_ + kBlock - 8);
    CompressBuffer();
    std::copy(std::begin(state_), std::end(state_), digest);
  }

 private:
  void CompressBuffer() {
    uint64_t w[16];
    for (size_t i = 0; i < 16; ++i) w[i] = LoadBe64(buffer_ + 8 * i);
    Compress<uint64_t>(state_, w);
    SecureZero(w, sizeof w);
  }

  uint64_t state_[8];
  uint8_t buffer_[kBlock] = {};
  size_t fill_ = 0;
  uint64_t total_;
};

// One output block of one job: the HMAC states of its password, its first U value, and how many
// iterations follow.
struct Task {
  uint64_t inner[8];
  uint64_t outer[8];
  uint64_t u[8];
  uint32_t left = 0;
  std::span<uint8_t> out;
};

// Hands out the output blocks of the jobs in order, computing each password's HMAC states once.
class TaskSource {
 public:
  explicit TaskSource(std::span<const Pbkdf2Job> jobs) : jobs_(jobs) {}
  ~TaskSource() {
    SecureZero(inner_, sizeof inner_);
    SecureZero(outer_, sizeof outer_);
  }
  TaskSource(const TaskSource&) = delete;
  TaskSource& operator=(const TaskSource&) = delete;

  // Jobs with an empty key are skipped. A 100-byte key gives two tasks, 64 bytes at offset 0 and
  // 36 at offset 64. The iteration count must be at least 1, since U1 is computed here and the
  // rest is left as `iterations - 1`.
  bool Next(Task& task) {
    while (job_ < jobs_.size() && jobs_[job_].key.empty()) ++job_;
    if (job_ == jobs_.size()) return false;
    const Pbkdf2Job& job = jobs_[job_];
    // The states stay valid for the later blocks of the same job, which is why blocks are handed
    // out job by job.
    if (block_ == 0) SetKey(job.password);
    const size_t offset = block_ * kDigest;
    // Incremented before FirstU because PBKDF2 numbers its blocks from 1, while the offset counts
    // from 0.
    ++block_;
    std::copy(std::begin(inner_), std::end(inner_), task.inner);
    std::copy(std::begin(outer_), std::end(outer_), task.outer);
    FirstU(job.salt, block_, task.u);
    task.left = job.iterations - 1;
    task.out = job.key.subspan(offset, std::min(kDigest, job.key.size() - offset));
    if (offset + kDigest >= job.key.size()) {
      ++job_;
      block_ = 0;
    }
    return true;
  }

 private:
  // The HMAC key block (a key longer than a block is hashed first), compressed with the inner
  // and the outer pad.
  void SetKey(std::span<const uint8_t> password) {
    // Zero-filled, since HMAC pads a short password with zeros to a full block.
    uint8_t key[kBlock] = {};
    if (password.size() > kBlock) {
      uint64_t digest[8];
      Sha512Stream hash(kSha512Iv, 0);
      hash.Update(password);
      hash.Final(digest);
      for (size_t i = 0; i < 8; ++i) StoreBe64(digest[i], key + 8 * i);
      SecureZero(digest, sizeof digest);
    } else if (!password.empty()) {
      std::memcpy(key, password.data(), password.size());
    }
    uint64_t w[16];
    for (size_t i = 0; i < 16; ++i) w[i] = LoadBe64(key + 8 * i) ^ 0x3636363636363636;
    std::copy(std::begin(kSha512Iv), std::end(kSha512Iv), inner_);
    Compress<uint64_t>(inner_, w);
    for (size_t i = 0; i < 16; ++i) w[i] = LoadBe64(key + 8 * i) ^ 0x5c5c5c5c5c5c5c5c;
    std::copy(std::begin(kSha512Iv), std::end(kSha512Iv), outer_);
    Compress<uint64_t>(outer_, w);
    SecureZero(w, sizeof w);
    SecureZero(key, sizeof key);
  }

  // U1 = HMAC(password, salt || block number, big-endian).
  void FirstU(std::span<const uint8_t> salt, size_t block, uint64_t (&u)[8]) const {
    uint8_t index[4];
    for (int i = 0; i < 4; ++i) index[i] = static_cast<uint8_t>(block >> (24 - 8 * i));
    uint64_t inner_hash[8];
    // The stream copies `inner_`, leaving it intact for the next block. Starting at 128 bytes
    // counts the key block: a 16-byte salt plus the index gives 148 bytes, or 1184 bits.
    Sha512Stream hash(inner_, kBlock);
    hash.Update(salt);
    hash.Update(index);
    hash.Final(inner_hash);
    HashAfterKeyBlock<uint64_t>(outer_, inner_hash, u);
    SecureZero(inner_hash, sizeof inner_hash);
  }

  std::span<const Pbkdf2Job> jobs_;
  size_t job_ = 0;
  size_t block_ = 0;
  uint64_t inner_[8] = {};
  uint64_t outer_[8] = {};
};

// Gathers one lane's words, for 4 lanes and lane 2 those at 2, 6, 10 and so on. `out` holds at
// most 64 bytes; a shorter one takes the front of the block.
void WriteLane(const uint64_t* words, size_t lanes, size_t lane, std::span<uint8_t> out) {
  uint8_t block[kDigest];
  for (size_t i = 0; i < 8; ++i) StoreBe64(words[i * lanes + lane], block + 8 * i);
  std::memcpy(out.data(), block, out.size());
  SecureZero(block, sizeof block);
}

// Keeps W lanes busy with the jobs' output blocks: the loop runs until the first lane is done,
// that lane takes the next block, and so on; lanes left without work at the end run on with
// stale values whose results are dropped.
template <size_t W>
void Derive(std::span<const Pbkdf2Job> jobs, IterateFn iterate) {
  alignas(64) uint64_t inner[8 * W] = {};
  alignas(64) uint64_t outer[8 * W] = {};
  alignas(64) uint64_t u[8 * W] = {};
  alignas(64) uint64_t t[8 * W] = {};
  uint32_t left[W] = {};
  std::span<uint8_t> out[W];
  bool busy[W] = {};
  TaskSource source(jobs);
  Task task;

  // Loads the next block into the lane, or returns false when none is left. A block with a single
  // iteration is already complete as U1, so it is written directly and never takes a lane.
  const auto fill = [&](size_t lane) {
    while (source.Next(task)) {
      if (task.left == 0) {
        WriteLane(task.u, 1, 0, task.out);
        continue;
      }
      for (size_t i = 0; i < 8; ++i) {
        inner[i * W + lane] = task.inner[i];
        outer[i * W + lane] = task.outer[i];
        u[i * W + lane] = task.u[i];
        // The running XOR starts as U1, because the loop only adds the U values that it computes
        // itself.
        t[i * W + lane] = task.u[i];
      }
      left[lane] = task.left;
      out[lane] = task.out;
      return true;
    }
    return false;
  };

  for (size_t lane = 0; lane < W; ++lane) busy[lane] = fill(lane);
  for (;;) {
    uint32_t run = 0;
    for (size_t lane = 0; lane < W; ++lane) {
      // The shortest remaining count sets the run, so no busy lane goes past its end. With 999 and
      // 4095 left, both run 999; the first is written and refilled, the second has 3096 to go.
      if (busy[lane] && (run == 0 || left[lane] < run)) run = left[lane];
    }
    // A busy lane has at least one iteration left, so 0 means that every lane is idle.
    if (run == 0) break;
    iterate(inner, outer, u, t, run);
    for (size_t lane = 0; lane < W; ++lane) {
      // An idle lane has 0 left, and subtracting from it would wrap.
      if (!busy[lane]) continue;
      left[lane] -= run;
      if (left[lane] == 0) {
        WriteLane(t, W, lane, out[lane]);
        busy[lane] = fill(lane);
      }
    }
  }
  SecureZero(inner, sizeof inner);
  SecureZero(outer, sizeof outer);
  SecureZero(u, sizeof u);
  SecureZero(t, sizeof t);
  SecureZero(&task, sizeof task);
}

}  // namespace

bool Pbkdf2Supported(Pbkdf2Path path) {
  switch (path) {
    case Pbkdf2Path::kPortable:
      return true;
#ifdef UPGRADE_PBKDF2_X86
    case Pbkdf2Path::kAvx2:
      // Fills in the processor data that the query reads, needed if this runs before the program's
      // constructors have.
      __builtin_cpu_init();
      return __builtin_cpu_supports("avx2");
    case Pbkdf2Path::kAvx512:
      __builtin_cpu_init();
      return __builtin_cpu_supports("avx512f");
#endif
    default:
      return false;
  }
}

Pbkdf2Path Pbkdf2Fastest() {
  // Probed once, widest first; later calls return the stored answer, and initialization is
  // thread-safe.
  static const Pbkdf2Path fastest = [] {
    if (Pbkdf2Supported(Pbkdf2Path::kAvx512)) return Pbkdf2Path::kAvx512;
    if (Pbkdf2Supported(Pbkdf2Path::kAvx2)) return Pbkdf2Path::kAvx2;
    return Pbkdf2Path::kPortable;
  }();
  return fastest;
}

const char* Pbkdf2PathName(Pbkdf2Path path) {
  switch (path) {
    case Pbkdf2Path::kPortable:
      return "portable";
    case Pbkdf2Path::kAvx2:
      return "avx2";
    case Pbkdf2Path::kAvx512:
      return "avx512";
  }
  return "unknown";
}

// These counts must match the lane counts given to Derive below.
size_t Pbkdf2Lanes(Pbkdf2Path path) {
  switch (path) {
    case Pbkdf2Path::kPortable:
      return 2;
    case Pbkdf2Path::kAvx2:
      return 4;
    case Pbkdf2Path::kAvx512:
      return 8;
  }
  return 1;
}

bool Pbkdf2HmacSha512(std::span<const Pbkdf2Job> jobs) {
  return Pbkdf2HmacSha512(jobs, Pbkdf2Fastest());
}

bool Pbkdf2HmacSha512(std::span<const Pbkdf2Job> jobs, Pbkdf2Path path) {
  if (!Pbkdf2Supported(path)) return false;
  for (const Pbkdf2Job& job : jobs) {
    // Checked for all jobs before any key is written. Without it, `iterations - 1` would wrap to
    // 4294967295.
    if (job.iterations == 0) return false;
  }
  switch (path) {
    case Pbkdf2Path::kPortable:
      // The template argument sets the array stride and must equal the lane count of the loop
      // passed with it, or words of different lanes would mix.
      Derive<2>(jobs, pbkdf2_detail::IteratePortable);
      return true;
#ifdef UPGRADE_PBKDF2_X86
    case Pbkdf2Path::kAvx2:
      Derive<4>(jobs, pbkdf2_detail::IterateAvx2);
      return true;
    case Pbkdf2Path::kAvx512:
      Derive<8>(jobs, pbkdf2_detail::IterateAvx512);
      return true;
#endif
    default:
      return false;
  }
}

}  // namespace upgrade
