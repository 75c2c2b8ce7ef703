// The root directory: every file the node keeps lives under it (configs/,
// logs/, data/, scripts/). It is decided once at process start by the first
// rule that applies:
//
//  1. Development build (consts::IsTesting) with PWD set: the first directory
//     from PWD upwards that holds the build manifest kBuildManifest, or PWD
//     itself when none does, followed by "/build".
//  2. Otherwise the running executable's path, symbolic links resolved and
//     made absolute; the root is the parent of the directory holding it
//     (/opt/node/bin/tarsk-index -> /opt/node).
//  3. When neither applies (or the path cannot be made absolute): MOXROOT if
//     set, else in a development build TARSK_WORKSPACE + "/src/main", else the
//     current directory, else "./".
//
// Thread-safety: Root() and ConfigsDir() may be called from any thread.
// InitRoot() runs once in main() before other threads start; the setter is for
// tests.
#ifndef TARSK_BASE_BOOTSTRAP_H_
#define TARSK_BASE_BOOTSTRAP_H_

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tarsk::base::bootstrap {

// Overrides the root when the executable's location cannot be used.
inline constexpr std::string_view kEnvRoot = "MOXROOT";
// Only the project's top directory holds this file; every component directory
// holds a CMakeLists.txt, so that name cannot mark the project directory.
inline constexpr std::string_view kBuildManifest = "cmake/tarsk.cmake";

// What the root rules look at.
struct RootInputs {
  bool is_testing = false;
  std::string program;     // argv[0]
  std::string executable;  // the running executable as the OS reports it; "" if unknown
  // The value of an environment variable, "" when unset.
  std::function<std::string(std::string_view name)> getenv;
};

// The rules above as a function of their inputs. Never fails.
std::string ComputeRoot(const RootInputs& in);

// Rule 2 alone: the root of the executable at `path`. Fails only when the path
// cannot be made absolute.
Result<std::string> RootOfExecutable(const std::string& path);

// The running executable's path as the OS reports it (/proc/self/exe).
Result<std::string> ExecutablePath();
// The executable's path from the target of /proc/self/exe.
std::string ExecutablePathFromLink(std::string link_target);

// Decides the root for this process from `program` (argv[0]), the running
// executable and the environment.
void InitRoot(std::string_view program);

// The program name InitRoot was given (argv[0]); empty before.
std::string ProgramName();

// The root directory, without a trailing separator (except for "/" itself).
// When InitRoot has not run, it is decided on first use from the running
// executable and the environment.
std::string Root();
// Root() + "/configs".
std::string ConfigsDir();

void SetRootForTesting(std::string root);

// Of the directories dir/prefix.<version>, the one with the greatest version
// by strings::VersionCompare (the first of equal ones in name order); dir/prefix
// when there is none.
std::string FindLatestDir(const std::string& dir, const std::string& prefix);

}  // namespace tarsk::base::bootstrap

#endif  // TARSK_BASE_BOOTSTRAP_H_
