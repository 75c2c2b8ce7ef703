// The console logger and the console log that the whole program logs through.
//
// Console logger: ConsolePrint() writes one line to standard error behind the
// local time as "Y/m/d H:i:s ". Each line goes out in one write(2) under a
// lock, so lines of different threads never interleave.
//
// Console log: Println, Printf, Sprintf, Errorf and PrintError build a text and
// hand it to the installed Writer (the node's run log), or, when none is
// installed, to the console logger. Sprintf and Printf first turn colour
// markup in the format into terminal escapes:
//
//   Printf("<error>failed</error>: %s", why)   // "failed" in bold red
//
// A tag whose word is not in the colour table ("<b>") stays as written.
//
// Errorf appends the shortened source position of its caller. The position is
// shortened against the build workspace named by the environment variable
// TARSK_WORKSPACE: with it set, the workspace's absolute path and the next
// character are cut off the front ("/ws/src/base/x.cc" -> "src/base/x.cc");
// without it, everything before the first "src" is cut off.
//
// Thread-safety: every function may be called from any thread at any time.
#ifndef TARSK_BASE_LOGS_H_
#define TARSK_BASE_LOGS_H_

#include <cstdarg>
#include <memory>
#include <source_location>
#include <sstream>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tarsk::base::logs {

// Environment variable naming the build workspace (development builds only).
inline constexpr std::string_view kEnvWorkspace = "TARSK_WORKSPACE";

// Prints `text` as one line to the console (standard error by default) behind
// the local date and time; a newline is added unless `text` ends with one.
void ConsolePrint(std::string_view text);

// Redirects the console logger to `fd` and returns the previous descriptor.
// The caller keeps ownership of both. For tests.
int SetConsoleFdForTesting(int fd);

// Where the console log puts finished texts instead of the console.
// Implementations must accept Write() from any thread, also after Close().
class Writer {
 public:
  virtual ~Writer() = default;
  // `where` is the logging code that handed the text over.
  virtual void Write(std::string_view text,
                     std::source_location where = std::source_location::current()) = 0;
  virtual void Close() = 0;
};

// Installs `writer` (nullptr: log to the console again) and closes the writer
// installed before, if any. Texts logged while the swap happens go to one of
// the two.
void InstallWriter(std::shared_ptr<Writer> writer);

// The installed writer, or nullptr.
std::shared_ptr<Writer> CurrentWriter();

// Hands `text` to the installed writer, or to the console logger.
void Emit(std::string_view text, std::source_location where = std::source_location::current());

// The items in their default text form (booleans as true/false), separated by
// one blank.
template <typename... Items>
std::string JoinItems(const Items&... items) {
  std::ostringstream out;
  out << std::boolalpha;
  bool first = true;
  ((out << (first ? "" : " ") << items, first = false), ...);
  return out.str();
}

// Emit(JoinItems(items...)). A class only so that the caller's source
// position can follow the items as a defaulted argument; use it as a function:
//   logs::Println("[NODE]", "starting ...");
template <typename... Items>
struct Println {
  explicit Println(const Items&... items,
                   std::source_location where = std::source_location::current()) {
    Emit(JoinItems(items...), where);
  }
};
template <typename... Items>
Println(const Items&...) -> Println<Items...>;

// Replaces "<word>" by the escape of its colour and "</word>" by the reset
// escape for every word of the colour table; with `colour` false both become
// empty. Other tags are left alone. Exposed for tests.
std::string ColourMarkup(std::string_view format, bool colour = true);

// Colour markup on `format`, then printf-style formatting with the arguments.
std::string Sprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string VSprintf(const char* format, va_list args) __attribute__((format(printf, 1, 0)));

// A printf format together with the position of the code that passed it.
struct FormatAt {
  // Implicit, so that Printf("...") and Errorf("...") record their caller.
  FormatAt(const char* format,  // NOLINT
           std::source_location where = std::source_location::current())
      : format(format), where(where) {}
  const char* format;
  std::source_location where;
};

// Emit(Sprintf(format, ...)), with the caller's position.
void Printf(FormatAt format, ...);

// Logs the plainly formatted message (no colour markup) followed by "\n\t\t"
// and the caller's shortened "file:line".
void Errorf(FormatAt format, ...);

// Println("[ERROR]" + error text).
void PrintError(const Error& error, std::source_location where = std::source_location::current());

// The file name as Errorf shows it; `workspace` is the value of
// TARSK_WORKSPACE, nullptr or empty when it is not set.
std::string ShortenSourcePath(std::string_view file, const char* workspace);

}  // namespace tarsk::base::logs

#endif  // TARSK_BASE_LOGS_H_
