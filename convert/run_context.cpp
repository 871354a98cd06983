#include "convert/run_context.h"

#include <cerrno>

#include "support/stop.h"

namespace upgrade {

void RunContext::Fail(const IoError& error, std::string_view line) {
  // A conversion stopped by a signal failed no file: its line says so, not that a file could not
  // be read or written.
  SayLine(error.error == EINTR && StopRequested() ? std::string_view("INTERRUPTED") : line);
  NoteFailure(error);
}

void RunContext::Count(std::string_view what, uint64_t n) {
  for (auto& [name, count] : counts_) {
    if (name == what) {
      count = n;
      return;
    }
  }
  counts_.emplace_back(what, n);
}

void RunContext::NoteFailure(const IoError& error) {
  if (!failure_) failure_ = error;
}

}  // namespace upgrade
