/*
 * Derives the process-wide flags from the command line. InitFlags feeds the pure rule functions
 * and stores their results in atomics; IsQuitting is left alone.
 */
#include "consts/consts.h"

#include <string>

namespace tarsk::consts {

std::atomic<bool> IsTesting{false};
std::atomic<bool> IsMain{false};
std::atomic<bool> IsDebug{false};
std::atomic<bool> IsQuitting{false};

namespace {

bool EndsWith(std::string_view s, std::string_view suffix) {
  // The size check keeps the subtraction from wrapping when `s` is shorter.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string_view BaseName(std::string_view path) {
  auto slash = path.find_last_of('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

bool ComputeIsTesting(std::string_view program) {
  std::string_view name = BaseName(program);
  return name == "main" || name == "main.exe" || name.starts_with("___") ||
         EndsWith(name, ".test") || EndsWith(name, ".test.exe");
}

bool ComputeIsMain(const std::vector<std::string_view>& args) {
  if (args.size() <= 1) return true;
  if (args[1] == "pprof" || args[1] == "debug") return true;
  // Here "___" counts anywhere in the path, while ComputeIsTesting wants it at the start of the
  // file name: "/tmp/___x/tool" matches only here.
  std::string_view path = args[0];
  return EndsWith(path, ".test") || EndsWith(path, ".test.exe") ||
         path.find("___") != std::string_view::npos;
}

void InitFlags(int argc, char** argv) {
  std::vector<std::string_view> args(argv, argv + argc);
  bool testing = !args.empty() && ComputeIsTesting(args[0]);
  IsTesting = testing;
  IsDebug = testing;
  IsMain = ComputeIsMain(args);
}

}  // namespace tarsk::consts
