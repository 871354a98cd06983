#include "support/progress.h"

#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "support/file_system.h"
#include "support/platform/process.h"
#include "support/stop.h"

namespace upgrade {
namespace {

// A few updates a second: enough to see it move, not enough to cost anything.
constexpr int64_t kDrawIntervalNs = 250'000'000;
// A terminal that does not tell its width is taken for the classic one.
constexpr size_t kDefaultColumns = 80;

// Clears from the cursor to the end of the line (ECMA-48 EL), which every terminal that TERM
// names as able to move its cursor knows.
constexpr std::string_view kClearToEnd = "\x1b[K";
// A line of standard output longer than this never fits on one row: it is not kept.
constexpr size_t kLongestKept = 4096;

std::mutex g_mutex;
bool g_shown = false;  // progress text is on the terminal
// Standard output since its last line end (the title of the running conversion), which a redraw
// writes again from the start of the row; `g_line_long` when it grew past kLongestKept.
std::string g_line;
bool g_line_long = false;

// Both streams on one terminal, whose cursor can go back: the only case in which the text
// shares the title's line and can be taken away again without a trace.
bool DecideDrawn() {
  return TerminalRedraws() && IsTerminal(StandardStream::kOutput) &&
         IsTerminal(StandardStream::kError) && OutputAndErrorShareDevice();
}

// Decided once: the streams and the environment of a run do not change under it.
bool Drawn() {
  static const bool drawn = DecideDrawn();
  return drawn;
}

size_t Columns() {
  const size_t columns = TerminalColumns(StandardStream::kError);
  return columns != 0 ? columns : kDefaultColumns;
}

void Emit(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// The part of the title on the cursor's row: all of it, or what a title longer than the row
// has put on the last row it wrapped onto. Nothing known when the title fills its last row to the
// end (where terminals differ on where the cursor then stands) or is too long to be kept.
std::optional<std::string_view> RowOfTitle(size_t columns) {
  if (g_line_long || columns == 0) return std::nullopt;
  const size_t on_row = g_line.size() % columns;
  if (on_row == 0 && !g_line.empty()) return std::nullopt;
  return std::string_view(g_line).substr(g_line.size() - on_row);
}

// The start of the row again, the title's part on it, then `text`, and the rest of the row
// cleared: whatever stood behind the title (older progress, or the ^C that the terminal echoed
// for a Ctrl-C) is gone, which backspacing over the program's own text alone could not promise.
// Nothing when the row's part of the title is not known or leaves no room. Called with g_mutex
// held.
bool RedrawLocked(std::string_view text) {
  const size_t columns = Columns();
  const std::optional<std::string_view> row = RowOfTitle(columns);
  if (!row || row->size() + text.size() + 1 > columns) return false;
  std::string out = "\r";
  out += *row;
  out += text;
  out += kClearToEnd;
  Emit(out);
  return true;
}

// Takes the progress away, the cursor right behind the title. After a stop request the row is
// redrawn even without progress on it, since the terminal may have echoed the interrupt key
// there. Called with g_mutex held.
void EraseLocked() {
  if (!g_shown && !(StopRequested() && Drawn())) return;
  RedrawLocked("");
  g_shown = false;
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
  // terminals, and the carriage return of the next redraw would not go back up to the title.
  const size_t columns = Columns();
  const std::optional<std::string_view> row = RowOfTitle(columns);
  const size_t room = row && row->size() + 1 < columns ? columns - 1 - row->size() : 0;
  const std::string text = Text(done, total_, room);
  if (text.empty()) {
    EraseLocked();
    return;
  }
  g_shown = RedrawLocked(text);
}

void EraseProgress() {
  std::lock_guard lock(g_mutex);
  EraseLocked();
}

void NoteOutput(std::string_view text) {
  if (!Drawn()) return;
  std::lock_guard lock(g_mutex);
  const size_t end = text.rfind('\n');
  if (end != std::string_view::npos) {
    g_line.clear();
    g_line_long = false;
    text.remove_prefix(end + 1);
  }
  if (g_line_long || g_line.size() + text.size() > kLongestKept) {
    g_line.clear();
    g_line_long = true;
    return;
  }
  g_line.append(text);
}

uint64_t WholeRecordsIn(FileSystem& fs, const std::string& path, uint32_t size) {
  // Without progress on the screen the run does not even look.
  if (!Drawn()) return 0;
  FileInfo info;
  if (size == 0 || fs.Stat(path, &info) != 0 || info.size < 0) return 0;
  return static_cast<uint64_t>(info.size) / size;
}

}  // namespace upgrade
