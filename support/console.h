// The program's lines on standard output. A title is written without a line end and flushed at
// once, so that a sysop sees which conversion is running; its result word follows on the same
// line when the conversion ends.
#pragma once

#include <string>
#include <string_view>

namespace upgrade {

void Say(std::string_view text);      // no line end
void SayLine(std::string_view text);  // with a line end

// One line on standard error, for the sysop and not part of the program's output (the reason a
// run stopped). Collected in the sink of CaptureErrors while one exists.
void TellLine(std::string_view text);

class CaptureErrors {
 public:
  explicit CaptureErrors(std::string& sink);
  ~CaptureErrors();
  CaptureErrors(const CaptureErrors&) = delete;
  CaptureErrors& operator=(const CaptureErrors&) = delete;

 private:
  std::string* previous_;
};

// Collects the output in `sink` instead of writing it to standard output (tests), for the
// lifetime of the object.
class CaptureOutput {
 public:
  explicit CaptureOutput(std::string& sink);
  ~CaptureOutput();
  CaptureOutput(const CaptureOutput&) = delete;
  CaptureOutput& operator=(const CaptureOutput&) = delete;

 private:
  std::string* previous_;
};

}  // namespace upgrade
