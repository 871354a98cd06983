// How fast this machine hashes passwords as a run does, measured for a moment: what the dry run
// estimates a run's time from. Hashing is most of a run's time on any user file of some size.
#pragma once

#include <chrono>

namespace upgrade {

struct PasswordRate {
  double per_second = 0;  // 0: the measurement failed
  unsigned threads = 0;
};

// Hashes throwaway passwords on one thread per core this process may run on, as the user and
// password conversions do, for about `span`, and returns the rate.
PasswordRate MeasurePasswordRate(std::chrono::milliseconds span);

}  // namespace upgrade
