// Product identity and the process-wide flags.
//
// The flags are computed once by InitFlags() at the top of main(), before any
// other thread starts; afterwards only IsDebug (the "debug" command) and
// IsQuitting (the "quit"/"terminated" events) change. Tests set them directly.
#ifndef TARSK_CONSTS_CONSTS_H_
#define TARSK_CONSTS_CONSTS_H_

#include <atomic>
#include <string_view>
#include <vector>

namespace tarsk::consts {

inline constexpr std::string_view kProduct = "Tembrel-Index";
// The build's version: the project version of the build files followed by the
// build's TARSK_VERSION_SUFFIX ("1.0.1" without one). Defined alone in
// version.cc, so that a build with another suffix compiles one file again.
extern const std::string_view kVersion;
// Name of the executable, of the control socket and of the system service.
inline constexpr std::string_view kProcessName = "tarsk-index";
// Environment variable set to "on" in a node spawned by the start command.
inline constexpr std::string_view kEnvBackground = "TarskBackground";

// Development build: the executable is named like a test or scratch binary.
extern std::atomic<bool> IsTesting;
// This process is the node itself (as opposed to a command process).
extern std::atomic<bool> IsMain;
// Extra console lines on hot paths; starts equal to IsTesting.
extern std::atomic<bool> IsDebug;
// Set once "quit" or "terminated" has been raised.
extern std::atomic<bool> IsQuitting;

// The rules, as pure functions of the command line (argv[0] first).
bool ComputeIsTesting(std::string_view program);
bool ComputeIsMain(const std::vector<std::string_view>& args);

// Sets IsTesting, IsMain and IsDebug from the command line.
void InitFlags(int argc, char** argv);

}  // namespace tarsk::consts

#endif  // TARSK_CONSTS_CONSTS_H_
