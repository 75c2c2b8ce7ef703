// Child processes for end-to-end tests: the built executables run from a
// temporary root, with their output in files and bounded waits for their end.
#ifndef TARSK_TESTS_TEST_SUPPORT_CHILD_PROCESS_H_
#define TARSK_TESTS_TEST_SUPPORT_CHILD_PROCESS_H_

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "test_support/temp_dir.h"
#include "test_support/wait.h"

extern char** environ;

namespace tarsk::test_support {

// This process's environment without the variables that would redirect a
// node, plus `extra` ("NAME=value" entries).
inline std::vector<std::string> CleanEnv(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view var = *e;
    if (var.starts_with("TarskBackground=") || var.starts_with("MOXROOT=") ||
        var.starts_with("TMPDIR=") || var.starts_with("TARSK_")) {
      continue;
    }
    env.emplace_back(var);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// Starts `argv` with standard output and error appended to the given files;
// as `uid` when given (the child exits with 77 when it cannot become it).
inline pid_t SpawnChild(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                        const std::string& out_file, const std::string& err_file,
                        std::optional<uid_t> uid = std::nullopt) {
  std::vector<char*> args, vars;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const std::string& v : env) vars.push_back(const_cast<char*>(v.c_str()));
  vars.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  int out_fd = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0666);
  int err_fd = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0666);
  int null_fd = ::open("/dev/null", O_RDONLY);
  if (out_fd < 0 || err_fd < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0 ||
      ::dup2(null_fd, 0) < 0) {
    ::_exit(76);
  }
  if (uid) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(*uid) != 0 || ::setuid(*uid) != 0) ::_exit(77);
  }
  ::execve(args[0], args.data(), vars.data());
  ::_exit(127);
}

// The exit status of `pid` (128 + signal when killed), or nothing when it
// does not end within `limit` (it is then killed).
inline std::optional<int> WaitExit(pid_t pid,
                                   std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  int status = 0;
  const bool ended = WaitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit);
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return std::nullopt;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// What a finished run of a program printed and how it ended.
struct ToolRun {
  std::optional<int> status;  // nothing: it did not end in time
  std::string out, err;
};

// Runs `argv` to its end (bounded) with this process's environment, with
// standard output and error captured in files under `dir`.
inline ToolRun RunTool(const std::vector<std::string>& argv, const std::string& dir,
                       std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  static int runs = 0;
  const std::string base = dir + "/run" + std::to_string(++runs);
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  pid_t pid = SpawnChild(argv, env, base + ".out", base + ".err");
  ToolRun run;
  run.status = WaitExit(pid, limit);
  run.out = ReadFile(base + ".out");
  run.err = ReadFile(base + ".err");
  return run;
}

// A TCP port on 127.0.0.1 that was free a moment ago.
inline int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace tarsk::test_support

#endif  // TARSK_TESTS_TEST_SUPPORT_CHILD_PROCESS_H_
