/*
 * Feeds word lists to the command dispatcher and checks what it prints or which handlers it calls.
 * Tests of the stock commands go through RunWords, which builds a fresh app on an environment that
 * refuses installs and returns the text collected in one string stream. Tests of the dispatch
 * rules build an AppCmd by hand, with handlers that append to a list of calls, so the order of the
 * list shows which handler ran and when. Those handlers capture the list by reference, so it is
 * declared before the app and outlives it.
 */
#include "apps/app_cmd.h"

#include <gtest/gtest.h>

#include <sstream>

#include "apps/entry.h"
#include "test_support/temp_dir.h"

namespace tarsk::apps {
namespace {

// Nothing a test runs may install into the real system: a non-root user
// without any program to call.
utils::ServiceEnv UnprivilegedEnv() {
  auto refuse = [](const std::vector<std::string>&) { return base::Error::New("refused"); };
  return utils::ServiceEnv{
      .unit_path = "/nonexistent/tarsk-index.service",
      .init_script_path = "/nonexistent/tarsk-index",
      .find_in_path = [](std::string_view) -> base::Result<std::string> {
        return base::Error::New("not found");
      },
      .uid = [] { return 1000u; },
      .launch = refuse,
      .run = refuse,
  };
}

// Puts the program name in front, as in argv, so callers pass just the words typed after it. The
// fallback handler writes to the same stream as the app, so an empty word list yields "default\n"
// and nothing else.
std::string RunWords(std::vector<std::string> words) {
  std::ostringstream out;
  AppCmd app = NewMainAppCmd(out, UnprivilegedEnv());
  words.insert(words.begin(), "tarsk-index");
  app.Run(words, [&out] { out << "default\n"; });
  return out.str();
}

constexpr char kHelp[] =
    "Tembrel-Index v1.0.1\n"
    "Usage:\n"
    "   tarsk-index [-v|start|stop|restart|status]\n"
    "   tarsk-index [top|gc|debug]\n"
    "\n"
    "Options:\n"
    "  -h                  : show this help\n"
    "  -v                  : show version\n"
    "  start               : start the service\n"
    "  stop                : stop the service\n"
    "  restart             : restart the service\n"
    "  service             : register service into systemd\n"
    "  daemon              : start the service with daemon\n"
    "  upgrade [--url=URL] : upgrade from official site or an url\n";

// Matching is exact: case counts, and "-help" is known while "--help" is not, although both
// "-version" and "--version" are. Words after the directive do not disturb help.
TEST(AppCmdTest, WordsAndTheirOutput) {
  const std::string version = "Tembrel-Index v1.0.1 (build: " + ToolChainVersion() + " linux amd64)\n";
  struct Case {
    std::vector<std::string> words;
    std::string want;
  } cases[] = {
      {{"-h"}, kHelp},
      {{"?"}, kHelp},
      {{"h"}, kHelp},
      {{"help"}, kHelp},
      {{"-help", "ignored"}, kHelp},
      {{"-v"}, version},
      {{"version"}, version},
      {{"-version"}, version},
      {{"--version"}, version},
      {{"--help"}, "unknown command '--help'\n"},
      {{"Start"}, "unknown command 'Start'\n"},
      {{}, "default\n"},
  };
  for (const Case& c : cases) {
    // The empty case has no words[0] to name in the failure message, hence the check before
    // indexing.
    EXPECT_EQ(RunWords(c.words), c.want) << (c.words.empty() ? "(none)" : c.words[0]);
  }
  EXPECT_TRUE(ToolChainVersion().starts_with("gcc ") || ToolChainVersion().starts_with("clang "));
}

// The full list is compared, so it also proves what did not run: a built-in service action wins
// over a directive of the same name, the "start:before" hook still runs ahead of it, and of two
// handlers for "x" the one registered first is used.
TEST(AppCmdTest, DirectivesHooksAndPrecedence) {
  std::ostringstream out;
  std::vector<std::string> calls;
  AppCmd app(out);
  app.Product("P").Version("1")
      .On("start", [&] { calls.push_back("start directive"); })
      .On("start:before", [&] { calls.push_back("before start"); })
      .On("x", [&] { calls.push_back("x first"); })
      .On("x", [&] { calls.push_back("x second"); })
      .Service({.start = [&] { calls.push_back("start builtin"); }});
  app.Run({"p", "start"}, nullptr);
  app.Run({"p", "x"}, nullptr);
  EXPECT_EQ(calls, (std::vector<std::string>{"before start", "start builtin", "x first"}));
}

// Handlers get the words after the directive: of "p x --url u" two are left, which the hook sees
// as well as the directive itself.
TEST(AppCmdTest, DirectiveWithTheDispatcherGetsItsWordsAndCanRestart) {
  std::ostringstream out;
  std::vector<std::string> calls;
  AppCmd app(out);
  app.On("x:before", [&](AppCmd&, const std::vector<std::string>& args) {
       calls.push_back("before " + std::to_string(args.size()));
     })
      .On("x", [&](AppCmd& self, const std::vector<std::string>& args) {
        for (const std::string& a : args) calls.push_back(a);
        self.RunRestart();
      })
      .Service({.restart = [&] { calls.push_back("restart"); }});
  app.Run({"p", "x", "--url", "u"}, nullptr);
  EXPECT_EQ(calls, (std::vector<std::string>{"before 2", "--url", "u", "restart"}));

  // Without a service action RunRestart reports an error. The stream is shared with the first app,
  // so the exact match also shows that the earlier run printed nothing.
  AppCmd bare(out);
  bare.RunRestart();
  EXPECT_EQ(out.str(), "[ERROR]not implemented yet\n");
}

TEST(AppCmdTest, LongOptionCodesWidenOrMoveTheNameColumn) {
  std::ostringstream out;
  AppCmd app(out);
  const std::string long_code(41, 'L');
  app.Product("P").Version("1").Usage("u")
      .Option("twenty-one-characters", "wide")
      .Option(long_code, "long")
      .AppendString("free line");
  // The 41-character code does not widen the column further: it takes a line of its own, and its
  // description follows under 25 spaces, the width set by the 21-character code.
  app.Print();
  EXPECT_EQ(out.str(),
            "P v1\nUsage:\n   u\n\nOptions:\n"
            "  twenty-one-characters    : wide\n"  // 21 + 4 = 25 columns

            "\n  " + long_code + "\n"
            "  " + std::string(25, ' ') + ": long\n"
            "\nfree line\n");
}

TEST(AppCmdTest, ControlWordsWithoutARunningNode) {
  test_support::TempDir tmp;  // no node listens on a socket in here
  setenv("TMPDIR", tmp.path().c_str(), 1);
  struct Case {
    const char* word;
    std::string want;
  } cases[] = {
      {"stop", "Tembrel-Index not started yet\n"},
      {"status", "Tembrel-Index not started yet\n"},
      {"top", "[ERROR]not started yet\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(RunWords({c.word}), c.want) << c.word;
  const std::string gc = RunWords({"gc"});
  // Just the error prefix is checked for "gc"; the rest of its message is not fixed here.
  EXPECT_TRUE(gc.starts_with("[ERROR]")) << gc;
  unsetenv("TMPDIR");
}

TEST(AppCmdTest, ServiceReportsWhyItCouldNotInstall) {
  EXPECT_EQ(RunWords({"service"}),
            "[ERROR]install failed: only root users can install the service\n");
}

}  // namespace
}  // namespace tarsk::apps
