#include "tests/testing/child.h"

#include <cstdio>

namespace upgrade::testing {

Ended RunWith(const std::string& program, const std::vector<std::string>& args,
              const Environment& env) {
  return Wait(Start(program, args, env));
}

Ended RunAsUser(int user, const std::string& program, const std::vector<std::string>& args) {
  return Wait(Start(program, args, {}, "", user));
}

Ended RunProgramStreams(const std::string& program, const std::vector<std::string>& args) {
  return Wait(Start(program, args));
}

Ended RunProgramOutputTo(const std::string& out_path, const std::string& program,
                         const std::vector<std::string>& args) {
  return Wait(Start(program, args, {}, out_path));
}

RunResult RunProgram(const std::string& program, const std::vector<std::string>& args) {
  Ended ran = RunProgramStreams(program, args);
  // What the program says on standard error belongs in the test's log, as if it had written it
  // there itself.
  std::fwrite(ran.err.data(), 1, ran.err.size(), stderr);
  return {ran.status, std::move(ran.out)};
}

}  // namespace upgrade::testing
