/*
 * Keeps a table of command words and runs the first row that matches the word on the command line.
 * The chained setters fill in the identity, help text, service actions and rows; Run then picks a
 * row, and runDirective calls whichever of its two callbacks is set. Without a word, the hook from
 * BeforeDefault and then the default action run instead.
 */
#include "apps/app_cmd.h"

#include <string_view>

namespace tarsk::apps {

namespace {
constexpr size_t kNameColumn = 20;
// Longer codes get a line of their own in the help and do not widen the column.
constexpr size_t kLongCode = 40;
constexpr std::string_view kNotImplemented = "[ERROR]not implemented yet";
}  // namespace

// Clang defines __GNUC__ too, so it has to be tested before gcc.
std::string ToolChainVersion() {
#if defined(__clang__)
  return std::string("clang ") + __clang_version__;
#elif defined(__GNUC__)
  return std::string("gcc ") + __VERSION__;
#else
  return "unknown";
#endif
}

// `out` is kept by reference and must outlive this object and whatever it is moved into.
AppCmd::AppCmd(std::ostream& out) : out_(out) {
  // The built-in words come first, so a directive added under one of them
  // never runs. They reach the dispatcher through the callback's argument:
  // an AppCmd is returned by value and moved.
  using Args = const std::vector<std::string>&;
  for (const char* word : {"?", "h", "-h", "help", "-help"}) {
    On(word, [](AppCmd& self, Args) { self.Print(); });
  }
  for (const char* word : {"-v", "version", "-version", "--version"}) {
    On(word, [](AppCmd& self, Args) { self.runVersion(); });
  }
  // service_ is read when the word runs, so Service() may be called after construction.
  On("start", [](AppCmd& self, Args) { self.runService(self.service_.start); });
  On("stop", [](AppCmd& self, Args) { self.runService(self.service_.stop); });
  On("restart", [](AppCmd& self, Args) { self.runService(self.service_.restart); });
  On("status", [](AppCmd& self, Args) { self.runService(self.service_.status); });
}

AppCmd& AppCmd::Product(std::string product) {
  product_ = std::move(product);
  return *this;
}
AppCmd& AppCmd::Version(std::string version) {
  version_ = std::move(version);
  return *this;
}
AppCmd& AppCmd::Usage(std::string usage) {
  usages_.push_back(std::move(usage));
  return *this;
}
AppCmd& AppCmd::Option(std::string code, std::string description) {
  options_.push_back({std::move(code), std::move(description)});
  return *this;
}
AppCmd& AppCmd::AppendString(std::string line) {
  appendStrings_.push_back(std::move(line));
  return *this;
}
AppCmd& AppCmd::On(std::string arg, std::function<void()> callback) {
  directives_.push_back(
      {.Arg = std::move(arg), .Callback = std::move(callback), .AppCallback = {}});
  return *this;
}
AppCmd& AppCmd::On(
    std::string arg,
    std::function<void(AppCmd& app, const std::vector<std::string>& args)> callback) {
  directives_.push_back(
      {.Arg = std::move(arg), .Callback = {}, .AppCallback = std::move(callback)});
  return *this;
}
AppCmd& AppCmd::Service(ServiceActions actions) {
  service_ = std::move(actions);
  return *this;
}
AppCmd& AppCmd::BeforeDefault(std::function<void()> hook) {
  before_default_ = std::move(hook);
  return *this;
}

// The first match wins. The pointer goes into directives_ and is good only until On adds another
// row.
const Directive* AppCmd::findDirective(const std::string& arg) const {
  for (const Directive& d : directives_) {
    if (d.Arg == arg) return &d;
  }
  return nullptr;
}

void AppCmd::runDirective(const Directive& d, const std::vector<std::string>& args) {
  if (d.AppCallback) {
    // Drops the program and the word: {prog, info, --json} passes on {--json}. Run comes here only
    // with two or more args, so begin() + 2 stays in range.
    d.AppCallback(*this, std::vector<std::string>(args.begin() + 2, args.end()));
  } else if (d.Callback) {
    d.Callback();
  }
}

void AppCmd::RunRestart() { runService(service_.restart); }

void AppCmd::runService(const std::function<void()>& action) {
  if (action) {
    action();
  } else {
    out_ << kNotImplemented << "\n";
  }
}

void AppCmd::Run(const std::vector<std::string>& args,
                 const std::function<void()>& default_action) {
  if (args.size() <= 1) {
    if (before_default_) before_default_();
    if (default_action) default_action();
    return;
  }
  const std::string& cmd = args[1];

  // A row named "<word>:before" runs ahead of the word's own row, and also when the word itself is
  // unknown.
  if (const Directive* hook = findDirective(cmd + ":before")) runDirective(*hook, args);

  if (const Directive* d = findDirective(cmd)) {
    runDirective(*d, args);
  } else {
    out_ << "unknown command '" << cmd << "'\n";
  }
  out_.flush();
}

void AppCmd::Print() {
  out_ << product_ << " v" << version_ << "\n";
  out_ << "Usage:\n";
  for (const std::string& usage : usages_) out_ << "   " << usage << "\n";

  if (!options_.empty()) {
    out_ << "\nOptions:\n";
    size_t width = kNameColumn;
    for (const CommandHelpOption& option : options_) {
      // A code under 40 characters that is wider than the column moves it to the code's length
      // plus 4: a code of 24 makes it 28, and a later one of 26 leaves it there.
      if (option.Code.size() < kLongCode && option.Code.size() > width) {
        width = option.Code.size() + 4;
      }
    }
    for (CommandHelpOption& option : options_) {
      if (option.Code.size() > kLongCode) {
        out_ << "\n  " << option.Code << "\n";
        option.Code.clear();
      }
      out_ << "  " << option.Code;
      // The check keeps the unsigned subtraction from wrapping: a code of exactly 40 characters is
      // not counted above and may exceed the width.
      if (option.Code.size() < width) out_ << std::string(width - option.Code.size(), ' ');
      out_ << ": " << option.Description << "\n";
    }
  }

  if (!appendStrings_.empty()) {
    out_ << "\n";
    for (const std::string& line : appendStrings_) out_ << line << "\n";
  }
  out_.flush();
}

void AppCmd::runVersion() {
  out_ << product_ << " v" << version_ << " (build: " << ToolChainVersion() << " linux amd64)\n";
  out_.flush();
}

}  // namespace tarsk::apps
