// Test helpers: a built program run as a child of the test, its standard output and error read
// to their ends.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace upgrade::testing {

// A program started in the current directory, its standard output and error on pipes
// (`out_fd` is -1 when standard output went to a file).
struct Child {
  pid_t pid = -1;
  int out_fd = -1;
  int err_fd = -1;
};

using Environment = std::vector<std::pair<std::string, std::string>>;

// Starts a program in the current directory with extra environment variables. With `out_path`
// (such as /dev/full) its standard output is opened for writing there in place of a pipe. With
// `as_user` (a test run as root) it runs as that user and group number, with no other groups.
Child Start(const std::string& program, const std::vector<std::string>& args,
            const Environment& env = {}, const std::string& out_path = "", int as_user = -1);

struct Ended {
  // The exit status; -n for a death by signal n, which the program's stop signals never are (it
  // ends itself with 128 + n).
  int status = -1;
  std::string out;
  std::string err;
};

// Reads the child's output to its end and waits for it.
Ended Wait(const Child& child);

Ended RunWith(const std::string& program, const std::vector<std::string>& args,
              const Environment& env = {});

// The user number a test run as root becomes to run a program as an unprivileged user (nobody).
constexpr int kUnprivilegedUser = 65534;
// Runs a program as `user` (see Start); the test must run as root.
Ended RunAsUser(int user, const std::string& program, const std::vector<std::string>& args = {});

// Reads two descriptors at the same time until each ends, appending what each gives to its
// string, and closes them; a descriptor of -1 is left out. Both at once: a program that fills
// one pipe while the other is read would never end. A read that fails ends its descriptor as
// its end does (a terminal gives EIO once its program has closed it).
void Drain(int first_fd, std::string* first, int second_fd, std::string* second);

// Runs a program with arguments in the current directory, capturing standard output and standard
// error apart.
Ended RunProgramStreams(const std::string& program, const std::vector<std::string>& args = {});

// The same with standard output opened for writing on `out_path` (such as /dev/full) in place of
// a pipe; `out` stays empty.
Ended RunProgramOutputTo(const std::string& out_path, const std::string& program,
                         const std::vector<std::string>& args = {});

struct RunResult {
  int status = -1;  // as Ended's
  std::string out;
};

// The same capturing only standard output; standard error goes on to the test's own.
RunResult RunProgram(const std::string& program, const std::vector<std::string>& args = {});

}  // namespace upgrade::testing
