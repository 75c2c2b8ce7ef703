/*
 * Picks the process's root directory from the environment, the working directory and the
 * executable's location, and keeps it in one mutex-guarded state. InitRoot collects the real
 * inputs through ProcessRoot, ComputeRoot applies the rules to them, and the result is stored for
 * Root and ConfigsDir. Root does the same work on demand when nothing is stored yet. The program
 * name sits in a separate slot without a lock, so InitRoot has to finish before other threads read
 * it. FindLatestDir uses none of this state.
 */
#include "base/bootstrap.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "base/files.h"
#include "base/logs.h"
#include "base/strings.h"
#include "consts/consts.h"

namespace tarsk::base::bootstrap {
namespace {

namespace fs = std::filesystem;

// Lexically cleaned, without a trailing separator except for "/".
std::string Clean(const std::string& path) {
  // Purely textual: "/a/link/../b" becomes "/a/b" even when link is a symbolic link to somewhere
  // else.
  std::string out = fs::path(path).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out.empty() ? "." : out;
}

// The path without its last element, cleaned ("/x" -> "/").
std::string Dir(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  // Needs its own case: the substring before the slash would be empty, and Clean turns an empty
  // path into ".".
  if (slash == 0) return "/";
  return Clean(path.substr(0, slash));
}

Result<std::string> Abs(const std::string& path) {
  if (!path.empty() && path[0] == '/') return Clean(path);
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof(buf)) == nullptr) {
    return Error::New("getwd: " + files::ErrnoText(errno));
  }
  return Clean(std::string(buf) + "/" + path);
}

std::string Trimmed(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const size_t begin = s.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return std::string();
  return std::string(s.substr(begin, s.find_last_not_of(kSpace) - begin + 1));
}

std::string ProjectDirAbove(const std::string& pwd) {
  std::string dir = Clean(pwd);
  for (;;) {
    if (files::Exists(dir + "/" + std::string(kBuildManifest))) return dir;
    std::string parent = Dir(dir);
    // Dir maps "/" to "/" and "." to ".", so an unchanged parent means the top was reached, for
    // absolute and relative paths alike.
    if (parent == dir) return pwd;
    dir = parent;
  }
}

std::string FallbackRoot(const RootInputs& in) {
  // Trimming makes a value of nothing but blanks count as unset. A relative value is resolved
  // against the working directory, or used as written if that cannot be read.
  if (std::string root = Trimmed(in.getenv(kEnvRoot)); !root.empty()) {
    Result<std::string> abs = Abs(root);
    return abs.ok() ? *abs : root;
  }
  if (in.is_testing) {
    if (std::string ws = Trimmed(in.getenv(logs::kEnvWorkspace)); !ws.empty()) {
      Result<std::string> abs = Abs(ws);
      if (abs.ok()) return *abs + "/src/main";
      logs::Errorf("invalid %s '%s': %s", std::string(logs::kEnvWorkspace).c_str(), ws.c_str(),
                   abs.error().message().c_str());
      return ws + "/src/main";
    }
  }
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof(buf)) != nullptr) return buf;
  return "./";
}

std::string ProcessEnv(std::string_view name) {
  // getenv needs a terminated string, which a string_view does not promise, hence the copy. Unset
  // and empty variables both come back as "".
  const char* value = std::getenv(std::string(name).c_str());
  return value == nullptr ? std::string() : std::string(value);
}

struct RootState {
  absl::Mutex mu;
  std::optional<std::string> root ABSL_GUARDED_BY(mu);
};
RootState& State() {
  // Never deleted, so the mutex and the root stay usable by code that still runs during process
  // exit.
  static RootState* state = new RootState;
  return *state;
}

std::string ProcessRoot(std::string_view program) {
  Result<std::string> exe = ExecutablePath();
  return ComputeRoot(RootInputs{
      .is_testing = consts::IsTesting,
      .program = std::string(program),
      .executable = exe.ok() ? *exe : std::string(),
      .getenv = ProcessEnv,
  });
}

}  // namespace

Result<std::string> RootOfExecutable(const std::string& path) {
  std::error_code ec;
  // Links must be resolved before Abs and Dir, which work on the text alone. If that fails, for
  // instance because the file does not exist, the path is used as given.
  fs::path resolved = fs::canonical(path, ec);
  Result<std::string> abs = Abs(ec ? path : resolved.string());
  if (!abs.ok()) return abs.error();
  // The first Dir drops the file name, the second the directory holding it. A file directly under
  // "/" yields "/", since Dir stops there.
  return Dir(Dir(*abs));
}

std::string ComputeRoot(const RootInputs& in) {
  if (in.is_testing) {
    // With PWD=/w/src/base and the manifest under /w, this gives /w/build. A development build
    // without PWD goes to FallbackRoot and does not try the executable.
    if (std::string pwd = in.getenv("PWD"); !pwd.empty()) return ProjectDirAbove(pwd) + "/build";
  } else {
    Result<std::string> root = RootOfExecutable(in.executable.empty() ? in.program : in.executable);
    if (root.ok()) return *root;
  }
  return FallbackRoot(in);
}

Result<std::string> ExecutablePath() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return Error::New("executable path: " + ec.message());
  return ExecutablePathFromLink(exe.string());
}

std::string ExecutablePathFromLink(std::string link_target) {
  // Once an upgrade has replaced the file, the kernel reports the running
  // image as "<path> (deleted)"; the path itself holds the new release.
  constexpr std::string_view kDeleted = " (deleted)";
  if (link_target.ends_with(kDeleted)) link_target.resize(link_target.size() - kDeleted.size());
  return link_target;
}

namespace {
std::string& ProgramNameSlot() {
  static auto* name = new std::string();
  return *name;
}
}  // namespace

void InitRoot(std::string_view program) {
  ProgramNameSlot() = std::string(program);
  // Replaces any root that an earlier Root() call decided on its own.
  SetRootForTesting(ProcessRoot(program));
}

std::string ProgramName() { return ProgramNameSlot(); }

std::string Root() {
  RootState& state = State();
  {
    absl::MutexLock lock(&state.mu);
    if (state.root) return *state.root;
  }
  // Computed without the lock because FallbackRoot may log, and an installed Writer that asked for
  // Root() would then deadlock. Several threads may compute at once; the second check keeps the
  // value stored first, so they all return the same root.
  std::string root = ProcessRoot("");
  absl::MutexLock lock(&state.mu);
  if (!state.root) state.root = std::move(root);
  return *state.root;
}

std::string ConfigsDir() { return Root() + "/configs"; }

void SetRootForTesting(std::string root) {
  RootState& state = State();
  absl::MutexLock lock(&state.mu);
  state.root = std::move(root);
}

std::string FindLatestDir(const std::string& dir, const std::string& prefix) {
  const std::string plain = dir + "/" + prefix;
  // The dot is part of the match: prefix "app" accepts "app.1.2" with version "1.2" but not
  // "apple.1".
  const std::string head = prefix + ".";
  std::error_code ec;
  std::vector<std::string> names;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.starts_with(head)) names.push_back(std::move(name));
  }
  // An error part way through the listing also ends here, and the names gathered so far are
  // dropped.
  if (ec) {
    // A missing directory simply holds no versions.
    if (ec != std::errc::no_such_file_or_directory) {
      logs::Errorf("list '%s' failed: %s", plain.c_str(), ec.message().c_str());
    }
    return plain;
  }
  // Directory order is unspecified. Sorting, together with the strict "> 0" below, makes the
  // choice among equal versions repeatable.
  std::sort(names.begin(), names.end());

  std::optional<std::string> best;
  for (const std::string& name : names) {
    struct stat st;
    const std::string path = dir + "/" + name;
    // stat follows links, so a symbolic link to a directory qualifies. An entry that vanished
    // since the listing is skipped.
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (!best || strings::VersionCompare(name.substr(head.size()), best->substr(head.size())) > 0) {
      best = name;
    }
  }
  return best ? dir + "/" + *best : plain;
}

}  // namespace tarsk::base::bootstrap
