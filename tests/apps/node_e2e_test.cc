// The built executable, run from a fresh root the way an operator runs it.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "test_support/temp_dir.h"
#include "test_support/wait.h"

extern char** environ;

namespace tarsk::apps {
namespace {

namespace fs = std::filesystem;
using test_support::ReadFile;
using test_support::TempDir;

constexpr uid_t kNobody = 65534;

// A root holding bin/tarsk-index, readable by every user.
std::string MakeRoot(const TempDir& dir) {
  fs::create_directory(dir / "bin");
  fs::copy_file(TARSK_INDEX_EXE, dir / "bin/tarsk-index");
  fs::permissions(dir.path(), fs::perms(0755));
  fs::permissions(dir / "bin", fs::perms(0755));
  fs::permissions(dir / "bin/tarsk-index", fs::perms(0755));
  return dir / "bin/tarsk-index";
}

// This environment without the variables that would redirect the node, and
// with TMPDIR in `dir`.
std::vector<std::string> NodeEnv(const TempDir& dir) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view var = *e;
    if (var.starts_with("TarskBackground=") || var.starts_with("MOXROOT=") ||
        var.starts_with("TMPDIR=")) {
      continue;
    }
    env.emplace_back(var);
  }
  env.push_back("TMPDIR=" + dir.path());
  return env;
}

// Starts `argv` with standard output and error in files of `dir`; as `uid`
// when given (the child exits with 77 when it cannot become that user).
pid_t Spawn(const TempDir& dir, const std::vector<std::string>& argv,
            const std::vector<std::string>& env, std::optional<uid_t> uid = std::nullopt) {
  std::vector<char*> args, vars;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const std::string& v : env) vars.push_back(const_cast<char*>(v.c_str()));
  vars.push_back(nullptr);
  const std::string out = dir / "stdout", err = dir / "stderr";

  pid_t pid = ::fork();
  if (pid != 0) return pid;
  int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (out_fd < 0 || err_fd < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0) ::_exit(76);
  if (uid) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(*uid) != 0 || ::setuid(*uid) != 0) ::_exit(77);
    if (::getuid() != *uid || ::geteuid() != *uid) ::_exit(77);
  }
  ::execve(args[0], args.data(), vars.data());
  ::_exit(127);
}

// The exit status of `pid`, or nullopt when it does not end in time (it is
// then killed).
std::optional<int> WaitExit(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  int status = 0;
  const bool ended =
      test_support::WaitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit);
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return std::nullopt;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(NodeProcessTest, ServiceByAnOrdinaryUserIsRefused) {
  TempDir dir;
  const std::string exe = MakeRoot(dir);
  // Never run the installer as root here: it would install into this machine.
  std::optional<uid_t> as;
  if (::getuid() == 0) as = kNobody;
  const pid_t pid = Spawn(dir, {exe, "service"}, NodeEnv(dir), as);
  ASSERT_GT(pid, 0);
  const std::optional<int> status = WaitExit(pid);
  if (status == 77) GTEST_SKIP() << "cannot switch to an ordinary user";
  EXPECT_EQ(status, 0);
  EXPECT_EQ(ReadFile(dir / "stdout"),
            "[ERROR]install failed: only root users can install the service\n");
}

}  // namespace
}  // namespace tarsk::apps
