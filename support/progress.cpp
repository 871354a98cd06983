#include "support/progress.h"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>

#include "support/file_system.h"

namespace upgrade {
namespace {

// A few updates a second: enough to see it move, not enough to cost anything.
constexpr int64_t kDrawIntervalNs = 250'000'000;
// A terminal that does not tell its width is taken for the classic one.
constexpr size_t kDefaultColumns = 80;

std::mutex g_mutex;
size_t g_width = 0;   // characters of progress text now on the terminal
size_t g_column = 0;  // characters of standard output since its last line end

// Both streams on one terminal, whose cursor can go back: the only case in which the text
// shares the title's line and can be taken away again without a trace.
bool DecideDrawn() {
  const char* term = std::getenv("TERM");
  if (term == nullptr || *term == '\0' || std::string_view(term) == "dumb") return false;
  if (isatty(STDOUT_FILENO) != 1 || isatty(STDERR_FILENO) != 1) return false;
  struct stat out {};
  struct stat err {};
  if (fstat(STDOUT_FILENO, &out) != 0 || fstat(STDERR_FILENO, &err) != 0) return false;
  return out.st_dev == err.st_dev && out.st_rdev == err.st_rdev;
}

// Decided once: the streams and the environment of a run do not change under it.
bool Drawn() {
  static const bool drawn = DecideDrawn();
  return drawn;
}

size_t Columns() {
  winsize size{};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return kDefaultColumns;
  return size.ws_col;
}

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

// The longest of the texts that fits in `room` characters: the count and its total, the count
// alone, the share; none at all on a line with no room left.
std::string Text(uint64_t done, uint64_t total, size_t room) {
  std::string candidates[3];
  if (total == 0) {
    candidates[0] = std::to_string(done);
  } else {
    if (done > total) done = total;
    const std::string share = std::to_string(done * 100 / total) + "%";
    candidates[0] = std::to_string(done) + " of " + std::to_string(total) + " (" + share + ")";
    candidates[1] = std::to_string(done) + "/" + std::to_string(total);
    candidates[2] = share;
  }
  for (std::string& text : candidates) {
    if (!text.empty() && text.size() <= room) return std::move(text);
  }
  return "";
}

}  // namespace

Progress::Progress(uint64_t total) : total_(total), shown_(Drawn()) {}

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
  // The text ends before the last column: a character there would wrap the line on some
  // terminals, and the backspaces of the erase cannot go back up to the title. A title that has
  // itself wrapped leaves no column known for certain: nothing is drawn behind it.
  const size_t columns = Columns();
  const size_t room = g_column + 1 < columns ? columns - 1 - g_column : 0;
  const std::string text = Text(done, total_, room);
  // The new text over the old one; blanks over what a shorter text leaves of it.
  std::string out(g_width, '\b');
  out += text;
  if (text.size() < g_width) {
    const size_t rest = g_width - text.size();
    out += std::string(rest, ' ') + std::string(rest, '\b');
  }
  if (!out.empty()) Emit(out);
  g_width = text.size();
}

void EraseProgress() {
  std::lock_guard lock(g_mutex);
  EraseLocked();
}

void NoteOutput(std::string_view text) {
  if (!Drawn()) return;
  std::lock_guard lock(g_mutex);
  const size_t end = text.rfind('\n');
  g_column = end == std::string_view::npos ? g_column + text.size() : text.size() - end - 1;
}

uint64_t WholeRecordsIn(FileSystem& fs, const std::string& path, uint32_t size) {
  // Without progress on the screen the run does not even look.
  if (!Drawn()) return 0;
  FileInfo info;
  if (size == 0 || fs.Stat(path, &info) != 0 || info.size < 0) return 0;
  return static_cast<uint64_t>(info.size) / size;
}

}  // namespace upgrade
