/*
 * Formats log messages and routes them to one destination. Printf, Errorf and PrintError all end
 * in Emit, which passes the text to the installed Writer or, without one, to ConsolePrint. The
 * writer slot and the console descriptor are process-wide, each behind its own mutex. Colour
 * markup is expanded in the format before the arguments are inserted, so tags inside arguments
 * stay as written.
 */
#include "base/logs.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "base/patterns.h"
#include "base/timeutil.h"
#include "base/write_all.h"

namespace tarsk::base::logs {
namespace {

// The transparent comparator std::less<> lets ReplaceTags look up a string_view without building a
// string.
const std::map<std::string, std::string, std::less<>>& ColourTable() {
  static const auto* table = new std::map<std::string, std::string, std::less<>>{
      {"warn", "1;33"},  {"warning", "1;33"}, {"error", "1;31"}, {"success", "1;32"},
      {"ok", "1;32"},    {"code", "1;33"},    {"black", "1;30"}, {"red", "1;31"},
      {"green", "1;32"}, {"yellow", "1;33"},  {"blue", "1;34"},  {"pink", "1;35"},
      {"cyan", "1;36"},  {"white", "1;37"},
  };
  return *table;
}

// Leaked on purpose: detached tasks may still log while the process exits.
struct Console {
  absl::Mutex mu;
  int fd ABSL_GUARDED_BY(mu) = STDERR_FILENO;
};
Console& GetConsole() {
  static Console* console = new Console;
  return *console;
}

struct Slot {
  absl::Mutex mu;
  std::shared_ptr<Writer> writer ABSL_GUARDED_BY(mu);
};
Slot& GetSlot() {
  // Never deleted, for the same reason as the console: late log calls still need the mutex.
  static Slot* slot = new Slot;
  return *slot;
}

// Rewrites every match of `pattern` (one capture: the word) whose word is in
// the colour table by `replace(code)`.
template <typename Replace>
std::string ReplaceTags(std::string_view text, std::string_view pattern, Replace replace) {
  auto re = patterns::Compile(pattern);
  // If the pattern does not compile, the text is returned with its tags in place.
  if (!re.ok()) return std::string(text);
  std::string out;
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece match[2];
  size_t pos = 0;
  while (pos <= text.size() &&
         (*re)->Match(input, pos, text.size(), re2::RE2::UNANCHORED, match, 2)) {
    // The match points into `text`, so subtracting the start pointers gives its offset.
    const size_t begin = static_cast<size_t>(match[0].data() - text.data());
    const size_t end = begin + match[0].size();
    out.append(text.substr(pos, begin - pos));
    auto it = ColourTable().find(std::string_view(match[1].data(), match[1].size()));
    if (it == ColourTable().end()) {
      out.append(match[0].data(), match[0].size());
    } else {
      out.append(replace(it->second));
    }
    // Continues after the whole match, so an unknown tag that was just copied is not examined
    // again.
    pos = end;
  }
  if (pos < text.size()) out.append(text.substr(pos));
  return out;
}

}  // namespace

void ConsolePrint(std::string_view text) {
  std::string line = timeutil::Format("Y/m/d H:i:s ");
  line.append(text);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  Console& console = GetConsole();
  // The line is complete before the lock is taken, so the lock is held just for the write.
  absl::MutexLock lock(&console.mu);
  (void)WriteAll(console.fd, line);  // nowhere left to report a console failure
}

int SetConsoleFdForTesting(int fd) {
  Console& console = GetConsole();
  absl::MutexLock lock(&console.mu);
  int previous = console.fd;
  console.fd = fd;
  return previous;
}

void InstallWriter(std::shared_ptr<Writer> writer) {
  std::shared_ptr<Writer> previous;
  {
    Slot& slot = GetSlot();
    absl::MutexLock lock(&slot.mu);
    // Only the swap happens under the lock. Close runs after it is released, so a writer that logs
    // while closing reaches its successor instead of blocking on this mutex.
    previous = std::exchange(slot.writer, std::move(writer));
  }
  // Closed after the swap so that no text logged in between is lost.
  if (previous) previous->Close();
}

std::shared_ptr<Writer> CurrentWriter() {
  Slot& slot = GetSlot();
  absl::MutexLock lock(&slot.mu);
  return slot.writer;
}

void Emit(std::string_view text, std::source_location where) {
  // The local shared_ptr keeps the writer alive for this call even if InstallWriter replaces it
  // meanwhile. Write can therefore arrive after Close.
  if (std::shared_ptr<Writer> writer = CurrentWriter()) {
    writer->Write(text, where);
  } else {
    ConsolePrint(text);
  }
}

std::string ColourMarkup(std::string_view format, bool colour) {
  // Opening tags go first; this pattern cannot match "</error>" because "/" is not a word
  // character. The inserted escapes contain no "<", so the second pass leaves them alone.
  std::string opened = ReplaceTags(format, R"(<(\w+)>)", [colour](const std::string& code) {
    return colour ? "\x1b[" + code + "m" : std::string();
  });
  return ReplaceTags(opened, R"(</(\w+)>)", [colour](const std::string&) {
    return colour ? std::string("\x1b[0m") : std::string();
  });
}

std::string VSprintf(const char* format, va_list args) {
  const std::string marked = ColourMarkup(format);
  // Measuring consumes an argument list, so it works on a copy and leaves `args` for the real
  // formatting.
  va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(nullptr, 0, marked.c_str(), copy);
  va_end(copy);
  if (n <= 0) return std::string();
  // One byte extra for the terminator that vsnprintf writes: a text of 5 characters gets 6 bytes
  // and is then cut back to 5.
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), marked.c_str(), args);
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string Sprintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string out = VSprintf(format, args);
  va_end(args);
  return out;
}

void Printf(FormatAt format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = VSprintf(format.format, args);
  va_end(args);
  Emit(text, format.where);
}

void Errorf(FormatAt format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  // Formats here instead of through VSprintf, which would expand colour tags in the format. If
  // formatting fails, the message stays empty but the source position is still logged.
  const int n = std::vsnprintf(nullptr, 0, format.format, copy);
  va_end(copy);
  std::string message;
  if (n > 0) {
    message.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(message.data(), message.size(), format.format, args);
    message.resize(static_cast<size_t>(n));
  }
  va_end(args);
  const char* workspace = std::getenv(std::string(kEnvWorkspace).c_str());
  message += "\n\t\t" + ShortenSourcePath(format.where.file_name(), workspace) + ":" +
             std::to_string(format.where.line());
  // Straight to the writer: '%' and tags inside the message stay as they are.
  Emit(message, format.where);
}

void PrintError(const Error& error, std::source_location where) {
  Emit("[ERROR]" + error.message(), where);
}

std::string ShortenSourcePath(std::string_view file, const char* workspace) {
  if (workspace == nullptr || *workspace == '\0') {
    // Cuts at the first "src" anywhere in the path, so "/w/src/base/x.cc" becomes "src/base/x.cc".
    // A path without it is returned whole.
    const size_t src = file.find("src");
    return std::string(src == std::string_view::npos ? file : file.substr(src));
  }
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(workspace, ec);
  if (ec) return std::string(file);
  std::string root = abs.lexically_normal().string();
  // Normalising keeps a trailing slash. With workspace "/ws/" left as is, the prefix would take
  // the separator and the one-character cut below would turn "src/x.cc" into "rc/x.cc".
  if (root.size() > 1 && root.back() == '/') root.pop_back();
  if (file.starts_with(root)) file.remove_prefix(root.size());
  if (!file.empty()) file.remove_prefix(1);
  return std::string(file);
}

}  // namespace tarsk::base::logs
