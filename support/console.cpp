#include "support/console.h"

#include <cstdio>

#include "support/progress.h"

namespace upgrade {
namespace {
std::string* g_sink = nullptr;
std::string* g_error_sink = nullptr;
// Set once a write to standard output has failed (its reader has gone): the rest of the output
// is dropped, and the run goes on to put its stage back and end (the closed pipe stopped it).
bool g_output_lost = false;
}  // namespace

void Say(std::string_view text) {
  if (g_sink != nullptr) {
    g_sink->append(text);
    return;
  }
  EraseProgress();
  if (g_output_lost) return;
  std::fwrite(text.data(), 1, text.size(), stdout);
  NoteOutput(text);
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) g_output_lost = true;
}

void SayLine(std::string_view text) {
  std::string line(text);
  line += '\n';
  Say(line);
}

void TellLine(std::string_view text) {
  std::string line(text);
  line += '\n';
  if (g_error_sink != nullptr) {
    g_error_sink->append(line);
    return;
  }
  EraseProgress();
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

CaptureErrors::CaptureErrors(std::string& sink) : previous_(g_error_sink) {
  g_error_sink = &sink;
}

CaptureErrors::~CaptureErrors() {
  g_error_sink = previous_;
}

CaptureOutput::CaptureOutput(std::string& sink) : previous_(g_sink) {
  g_sink = &sink;
}

CaptureOutput::~CaptureOutput() {
  g_sink = previous_;
}

}  // namespace upgrade
