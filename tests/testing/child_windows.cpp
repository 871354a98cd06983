// Starting and waiting for a program on Windows: CreateProcessW with pipes for its output.
// clang-format off
#include <windows.h>
// clang-format on

#include <fcntl.h>
#include <gtest/gtest.h>
#include <io.h>

#include <map>
#include <mutex>
#include <thread>

#include "support/platform/windows_text.h"
#include "tests/testing/child.h"

namespace upgrade::testing {
namespace {

// The process handles of the children started, by their ids, until they are waited for.
std::mutex g_mutex;
// Child carries only the id, so Start leaves the handle here and Wait takes it out and closes it.
// The open handle also keeps Windows from giving the id to another process.
std::map<pid_t, HANDLE> g_children;

// One argument as the C library of the child splits its command line back into arguments.
std::wstring Quoted(const std::wstring& arg) {
  // Backslashes are counted and written only when the next character is known, as they are special
  // only before a quote. For a\"b one backslash is pending at the quote, so three are written and
  // then the quote: "a\\\"b".
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes before a quote are doubled, and the quote escaped.
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  out += L'"';
  return out;
}

// Text that cannot be converted fails the test but does not stop it.
std::wstring Wide(const std::string& text) {
  std::wstring wide;
  EXPECT_TRUE(ToWide(text, &wide)) << text;
  return wide;
}

// This process's environment with `env` set over it, as CreateProcessW takes it.
std::wstring Block(const Environment& env) {
  // A map, so that a name in `env` replaces the inherited value rather than standing in the block
  // twice.
  std::map<std::wstring, std::wstring> vars;
  if (wchar_t* all = GetEnvironmentStringsW(); all != nullptr) {
    // The entries lie one after another, each ended by a NUL, and an empty entry ends them all.
    for (const wchar_t* at = all; *at != L'\0'; at += wcslen(at) + 1) {
      const std::wstring entry = at;
      const size_t eq = entry.find(L'=', 1);  // "=C:=C:\\..." names begin with '='
      if (eq != std::wstring::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    FreeEnvironmentStringsW(all);
  }
  for (const auto& [name, value] : env) vars[Wide(name)] = Wide(value);
  std::wstring block;
  for (const auto& [name, value] : vars) block += name + L"=" + value + L'\0';
  // One more NUL after the last entry's own marks the end of the block.
  block += L'\0';
  return block;
}

}  // namespace

// Makes the pipes, starts the child with their write ends as its output, and stores the process
// handle for Wait. The read ends become C descriptors, so that Drain has the same interface as on
// POSIX. The handles passed to the child are closed here whether or not it started.
Child Start(const std::string& program, const std::vector<std::string>& args,
            const Environment& env, const std::string& out_path, int as_user) {
  if (as_user >= 0) {
    ADD_FAILURE() << "a program runs as another user on POSIX systems only";
    return {};
  }
  // Makes the handles created with it inheritable; without that the child could not use them as
  // its standard streams.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE out_read = nullptr;
  HANDLE out_write = nullptr;
  HANDLE err_read = nullptr;
  HANDLE err_write = nullptr;
  if (!CreatePipe(&out_read, &out_write, &inherit, 0) ||
      !CreatePipe(&err_read, &err_write, &inherit, 0)) {
    ADD_FAILURE() << "cannot make a pipe for " << program;
    return {};
  }
  // The child gets the write ends only.
  SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(err_read, HANDLE_FLAG_INHERIT, 0);
  if (!out_path.empty()) {
    // The pipe for standard output is still made in this case, but its write end gives way to the
    // file and its read end is closed further down.
    CloseHandle(out_write);
    out_write =
        CreateFileW(Wide(out_path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    &inherit, OPEN_EXISTING, 0, nullptr);
  }
  // Standard input comes from NUL, so a child that reads it gets an end of file at once and does
  // not wait on the test's own input.
  HANDLE in = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                          OPEN_EXISTING, 0, nullptr);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in;
  startup.hStdOutput = out_write;
  startup.hStdError = err_write;
  const std::wstring application = Wide(program);
  std::wstring command = Quoted(application);
  // The command line is one string, so each argument is quoted by itself and the program's name
  // comes first, as argv[0].
  for (const std::string& a : args) command += L" " + Quoted(Wide(a));
  std::wstring block = Block(env);
  PROCESS_INFORMATION process{};
  // CreateProcessW may write into the command line, so it gets the string's own buffer and not a
  // constant.
  const bool started =
      CreateProcessW(application.c_str(), command.data(), nullptr, nullptr, TRUE,
                     CREATE_UNICODE_ENVIRONMENT, block.data(), nullptr, &startup, &process);
  // As long as this process held a write end, the reads in Drain would not end after the child had
  // exited.
  for (HANDLE h : {in, out_write, err_write}) {
    if (h != INVALID_HANDLE_VALUE && h != nullptr) CloseHandle(h);
  }
  if (!started) {
    ADD_FAILURE() << "cannot start " << program << ": error " << GetLastError();
    CloseHandle(out_read);
    CloseHandle(err_read);
    return {};
  }
  // Only the process handle is needed to wait; the thread handle would otherwise stay open.
  CloseHandle(process.hThread);
  const auto pid = static_cast<pid_t>(process.dwProcessId);
  {
    std::lock_guard lock(g_mutex);
    g_children[pid] = process.hProcess;
  }
  // The descriptor now owns the handle, and _close in Drain releases both. Binary mode keeps the
  // child's line ends as it wrote them.
  const int err_fd = _open_osfhandle(reinterpret_cast<intptr_t>(err_read), _O_RDONLY | _O_BINARY);
  if (!out_path.empty()) {
    CloseHandle(out_read);
    return {pid, -1, err_fd};
  }
  const int out_fd = _open_osfhandle(reinterpret_cast<intptr_t>(out_read), _O_RDONLY | _O_BINARY);
  return {pid, out_fd, err_fd};
}

void Drain(int first_fd, std::string* first, int second_fd, std::string* second) {
  // One thread a descriptor: Windows has no poll of pipes.
  const auto drain = [](int fd, std::string* sink) {
    if (fd < 0) return;
    char buf[4096];
    for (;;) {
      // Zero is the end, reached once the write ends of the pipe are closed; an error ends the
      // loop in the same way.
      const int n = _read(fd, buf, sizeof buf);
      if (n <= 0) break;
      sink->append(buf, static_cast<size_t>(n));
    }
    _close(fd);
  };
  // The second descriptor is read on the new thread and the first on this one. The join must come
  // before the return, as the thread writes to the caller's string.
  std::thread other(drain, second_fd, second);
  drain(first_fd, first);
  other.join();
}

Ended Wait(const Child& child) {
  Ended e;
  if (child.pid < 0) return e;
  // Both pipes are read to their ends first, since a child stuck on a full pipe would never finish
  // the wait below.
  Drain(child.out_fd, &e.out, child.err_fd, &e.err);
  HANDLE process = nullptr;
  {
    std::lock_guard lock(g_mutex);
    const auto found = g_children.find(child.pid);
    if (found == g_children.end()) return e;
    process = found->second;
    // The entry goes as the handle is taken, so a handle is closed once, and the lock is not held
    // during the wait.
    g_children.erase(found);
  }
  DWORD code = 0;
  if (WaitForSingleObject(process, INFINITE) == WAIT_OBJECT_0 &&
      GetExitCodeProcess(process, &code)) {
    // If the wait or the query fails, the status stays -1.
    e.status = static_cast<int>(code);
  }
  CloseHandle(process);
  return e;
}

}  // namespace upgrade::testing
