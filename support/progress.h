// How far a long conversion is, shown on standard error after its title while it runs, for a
// sysop watching a terminal. Nothing at all is written when standard error is not a terminal, so
// logs and pipes hold exactly the program's lines. The text is erased before anything else is
// printed (Say and SayLine take care of it), so the screen ends with the result word right
// behind the title.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

namespace upgrade {

class Progress {
 public:
  // `total` units of work (records, bases); 0 when not known.
  explicit Progress(uint64_t total);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // One more unit done. Safe to call from several threads at once; cheap when nothing is shown.
  void Step() {
    if (!shown_) return;
    const uint64_t done = done_.fetch_add(1, std::memory_order_relaxed) + 1;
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
// Progress that counts records. Without a terminal on standard error it is 0 and the file is not
// looked at, so that such a run makes exactly the file operations it makes without progress.
uint64_t WholeRecordsIn(const std::string& path, uint32_t size);

// Erases the progress text on the terminal, if any is shown (console output does this itself).
void EraseProgress();

}  // namespace upgrade
