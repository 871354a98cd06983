#include "convert/installation.h"

#include "support/file_ops.h"

namespace upgrade {

std::string Installation::DataFile(const std::string& name) const {
  return JoinPath(DataPath(), name);
}

void Installation::Fail(const IoError& error, std::string_view line) const {
  SayLine(line);
  NoteFailure(error);
}

void Installation::NoteFailure(const IoError& error) const {
  if (!failure_) failure_ = error;
}

}  // namespace upgrade
