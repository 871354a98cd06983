// Starting and waiting for a program on POSIX systems: fork, exec, pipes and poll.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "tests/testing/child.h"

namespace upgrade::testing {

// Between fork and exec the child sets up its output, environment and user; a step that fails
// there can be told only by the exit status, 126 for the setup and 127 for the exec. In the parent
// a failure is reported to the test and gives a Child with pid -1, which Wait accepts.
Child Start(const std::string& program, const std::vector<std::string>& args,
            const Environment& env, const std::string& out_path, int as_user) {
  int out[2];
  int err[2];
  if (pipe(out) != 0) {
    ADD_FAILURE() << "cannot make a pipe for " << program;
    return {};
  }
  if (pipe(err) != 0) {
    ADD_FAILURE() << "cannot make a pipe for " << program;
    close(out[0]);
    close(out[1]);
    return {};
  }
  const pid_t pid = fork();
  if (pid == 0) {
    if (out_path.empty()) {
      dup2(out[1], STDOUT_FILENO);
    } else {
      const int to = open(out_path.c_str(), O_WRONLY);
      // _exit, not exit: the child is a copy of the test and must not run its exit handlers or
      // flush its buffers a second time.
      if (to < 0) _exit(126);
      dup2(to, STDOUT_FILENO);
      close(to);
    }
    dup2(err[1], STDERR_FILENO);
    for (int fd : {out[0], out[1], err[0], err[1]}) close(fd);
    for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
    // The groups go first, since after setuid the process no longer has the right to change them.
    if (as_user >= 0 && (setgroups(0, nullptr) != 0 || setgid(static_cast<gid_t>(as_user)) != 0 ||
                         setuid(static_cast<uid_t>(as_user)) != 0)) {
      _exit(126);
    }
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  // The parent's write ends must be closed, or the reads in Drain would never come to an end of
  // file.
  close(out[1]);
  close(err[1]);
  if (pid < 0) {
    ADD_FAILURE() << "cannot start " << program;
    close(out[0]);
    close(err[0]);
    return {};
  }
  if (!out_path.empty()) {
    close(out[0]);
    return {pid, -1, err[0]};
  }
  return {pid, out[0], err[0]};
}

void Drain(int first_fd, std::string* first, int second_fd, std::string* second) {
  pollfd polled[2] = {{first_fd, POLLIN, 0}, {second_fd, POLLIN, 0}};
  std::string* sinks[2] = {first, second};
  int open_fds = (first_fd >= 0 ? 1 : 0) + (second_fd >= 0 ? 1 : 0);
  while (open_fds > 0) {
    if (poll(polled, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read, a hang-up too: the read then returns 0 and the descriptor is
      // closed below.
      if (polled[i].fd < 0 || polled[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = read(polled[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      close(polled[i].fd);
      // poll skips a negative descriptor, so the other one can be read on alone.
      polled[i].fd = -1;
      --open_fds;
    }
  }
  for (const pollfd& p : polled) {
    if (p.fd >= 0) close(p.fd);
  }
}

Ended Wait(const Child& child) {
  Ended e;
  if (child.pid < 0) return e;
  // Output is read before waitpid, because a child blocked on a full pipe would not exit.
  Drain(child.out_fd, &e.out, child.err_fd, &e.err);
  int status = 0;
  if (waitpid(child.pid, &status, 0) != child.pid) return e;
  // An exit with 3 gives 3; a death by signal 9 gives -9.
  e.status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  return e;
}

}  // namespace upgrade::testing
