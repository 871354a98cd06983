#include "support/console.h"

#include <cstdio>

#include "support/progress.h"

namespace upgrade {
namespace {
std::string* g_sink = nullptr;
}

void Say(std::string_view text) {
  if (g_sink != nullptr) {
    g_sink->append(text);
    return;
  }
  EraseProgress();
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void SayLine(std::string_view text) {
  std::string line(text);
  line += '\n';
  Say(line);
}

CaptureOutput::CaptureOutput(std::string& sink) : previous_(g_sink) {
  g_sink = &sink;
}

CaptureOutput::~CaptureOutput() {
  g_sink = previous_;
}

}  // namespace upgrade
