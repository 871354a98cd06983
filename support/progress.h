// How far a long conversion is, shown on standard error after its title while it runs, for a
// sysop watching a terminal. It is drawn only when standard output and standard error are the
// same terminal and TERM names one that can move its cursor back (set, and not "dumb"): with the
// output piped or redirected (`upgrade | tee log`) the text would land between the program's
// lines, so nothing at all is written and the files are not even looked at for a total. The text
// stays on the title's line, short of the terminal's last column so that it never wraps (the
// width is asked at every draw). Each draw, and the erase before anything else is printed (Say
// and SayLine take care of it), writes the row again from its start, title included, and clears
// the rest of it, so that nothing else the terminal shows there stays (the ^C it echoes for a
// Ctrl-C): the screen ends with exactly the program's lines.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/file_system.h"

namespace upgrade {

class Progress {
 public:
  // `total` units of work (records, bases); 0 when not known.
  explicit Progress(uint64_t total);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // One more unit done (or `units` more). Safe to call from several threads at once; cheap when
  // nothing is shown.
  void Step(uint64_t units = 1) {
    if (!shown_) return;
    const uint64_t done = done_.fetch_add(units, std::memory_order_relaxed) + units;
    Update(done);
  }

 private:
  void Update(uint64_t done);

  const uint64_t total_;
  const bool shown_;
  std::atomic<uint64_t> done_{0};
  std::atomic<int64_t> next_draw_ns_{0};
};

// The whole records of `size` bytes in a file, 0 when it cannot be looked at: the total of a
// Progress that counts records. When no progress is drawn it is 0 and the file is not looked at,
// so that such a run makes exactly the file operations it makes without progress.
uint64_t WholeRecordsIn(FileSystem& fs, const std::string& path, uint32_t size);

// Erases the progress text on the terminal, if any is shown (console output does this itself).
void EraseProgress();

// Tells the progress what the program wrote to standard output, so that it knows the column at
// which its text starts (console output does this itself).
void NoteOutput(std::string_view text);

}  // namespace upgrade
