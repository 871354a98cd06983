#include "support/progress.h"

#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <string>

#include "support/file_system.h"

namespace upgrade {
namespace {

// A few updates a second: enough to see it move, not enough to cost anything.
constexpr int64_t kDrawIntervalNs = 250'000'000;

std::mutex g_mutex;
size_t g_width = 0;  // characters of progress text now on the terminal

void Emit(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// Backspaces over the text, blanks it and backspaces again: the cursor ends right behind the
// title, on the same line. Called with g_mutex held.
void EraseLocked() {
  if (g_width == 0) return;
  const std::string back(g_width, '\b');
  Emit(back + std::string(g_width, ' ') + back);
  g_width = 0;
}

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string Text(uint64_t done, uint64_t total) {
  if (total == 0) return std::to_string(done);
  if (done > total) done = total;
  return std::to_string(done) + " of " + std::to_string(total) + " (" +
         std::to_string(done * 100 / total) + "%)";
}

}  // namespace

Progress::Progress(uint64_t total) : total_(total), shown_(isatty(STDERR_FILENO) == 1) {}

Progress::~Progress() {
  EraseProgress();
}

void Progress::Update(uint64_t done) {
  const int64_t now = NowNs();
  int64_t due = next_draw_ns_.load(std::memory_order_relaxed);
  if (now < due) return;
  // One thread draws; the others go on with their work.
  if (!next_draw_ns_.compare_exchange_strong(due, now + kDrawIntervalNs)) return;
  std::unique_lock lock(g_mutex, std::try_to_lock);
  if (!lock.owns_lock()) return;
  // The new text over the old one; blanks over what a shorter text leaves of it.
  const std::string text = Text(done, total_);
  std::string out(g_width, '\b');
  out += text;
  if (text.size() < g_width) {
    const size_t rest = g_width - text.size();
    out += std::string(rest, ' ') + std::string(rest, '\b');
  }
  Emit(out);
  g_width = text.size();
}

void EraseProgress() {
  std::lock_guard lock(g_mutex);
  EraseLocked();
}

uint64_t WholeRecordsIn(const std::string& path, uint32_t size) {
  // Without a terminal nothing is shown: the run does not even look.
  if (isatty(STDERR_FILENO) != 1) return 0;
  FileInfo info;
  if (size == 0 || Fs().Stat(path, &info) != 0 || info.size < 0) return 0;
  return static_cast<uint64_t>(info.size) / size;
}

}  // namespace upgrade
