#include "convert/installation.h"

#include <cerrno>

#include "support/file_ops.h"
#include "support/stop.h"

namespace upgrade {

std::string Installation::DataFile(const std::string& name) const {
  return JoinPath(DataPath(), name);
}

void Installation::Fail(const IoError& error, std::string_view line) const {
  // A conversion stopped by a signal failed no file: its line says so, not that a file could not
  // be read or written.
  SayLine(error.error == EINTR && StopRequested() ? std::string_view("INTERRUPTED") : line);
  NoteFailure(error);
}

void Installation::Count(std::string_view what, uint64_t n) const {
  for (auto& [name, count] : counts_) {
    if (name == what) {
      count = n;
      return;
    }
  }
  counts_.emplace_back(what, n);
}

void Installation::NoteFailure(const IoError& error) const {
  if (!failure_) failure_ = error;
}

}  // namespace upgrade
