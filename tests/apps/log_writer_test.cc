/*
 * Checks the run log from the caller's side: lines go in through Write or a logging facade, and
 * the tests read back logs/run.log and the captured console. Writing to the file is asynchronous,
 * so a test either polls the file or closes the writer first, which returns once the queue is
 * written. Texts strips the time prefix so that contents can be compared exactly. The background
 * variable and the consts flags are process-wide and steer the echo, so they are set before a
 * writer starts and put back afterwards.
 */
#include "apps/log_writer.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>

#include "base/bootstrap.h"
#include "conlog/conlog.h"
#include "consts/consts.h"
#include "remotelogs/remotelogs.h"
#include "test_support/console.h"
#include "test_support/temp_dir.h"
#include "test_support/wait.h"

namespace tarsk::apps {
namespace {

using test_support::ConsoleCapture;
using test_support::ReadFile;
using test_support::TempDir;

// Twenty characters when matched: ten for the date, a space, eight for the time and a space. Texts
// cuts by that same number, so the two must change together.
const char kTimePrefix[] = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";

// The lines of a run log with their time prefixes checked and cut off.
std::vector<std::string> Texts(const std::string& log) {
  // A last line without its newline is left out, so a poll that catches the file in the middle of
  // a write does not count the unfinished line.
  std::vector<std::string> texts;
  size_t start = 0;
  for (size_t nl; (nl = log.find('\n', start)) != std::string::npos; start = nl + 1) {
    std::string line = log.substr(start, nl - start);
    EXPECT_TRUE(RE2::PartialMatch(line, std::string("^") + kTimePrefix)) << line;
    // substr throws when the start lies past the end, so a line shorter than the prefix is kept
    // whole and the failed expectation above reports it.
    texts.push_back(line.size() >= 20 ? line.substr(20) : line);
  }
  return texts;
}

class LogWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    consts::IsMain = true;  // the writer task starts through the task registry
    ::unsetenv(std::string(consts::kEnvBackground).c_str());
  }
  // These are globals shared by the whole test process; left set, they would change how later
  // tests echo and start tasks.
  void TearDown() override {
    consts::IsMain = false;
    consts::IsTesting = false;
    ::unsetenv(std::string(consts::kEnvBackground).c_str());
  }
  std::string RunLog() const { return dir_ / "logs/run.log"; }

  TempDir dir_;
};

TEST_F(LogWriterTest, LinesReachTheFileInOrderBehindTheTime) {
  ConsoleCapture console(dir_);
  LogWriter writer(dir_.path());
  writer.Init();
  for (int i = 0; i < 100; ++i) writer.Write("line " + std::to_string(i));
  // Polling before Close shows that lines reach the file while the writer is still open, not just
  // when it is closed. After Close a further Write is dropped, so the count stays at 100.
  ASSERT_TRUE(test_support::WaitUntil([&] { return Texts(ReadFile(RunLog())).size() == 100; }));
  writer.Close();

  const std::vector<std::string> texts = Texts(ReadFile(RunLog()));
  for (int i = 0; i < 100; ++i) EXPECT_EQ(texts[i], "line " + std::to_string(i));
  writer.Write("after close");
  EXPECT_EQ(Texts(ReadFile(RunLog())).size(), 100u);
}

// With a limit of 10, "12345" and "67890" make exactly 10 and stay. "a" makes 11, which is past
// the limit, so the file is emptied with "a" in it and just "b" remains. If the 20-character time
// prefixes counted, the first line alone would pass the limit. Existing content does count: 31
// bytes are over the limit already, so "a" goes with them.
TEST_F(LogWriterTest, FileIsEmptiedPastTheLimitCountingTextsOnly) {
  struct Case {
    std::string name;
    std::string existing;  // run.log content before Init
    int64_t limit;
    std::vector<std::string> writes;
    std::vector<std::string> want;  // texts left in the file
  } cases[] = {
      {"at the limit nothing happens", "", 10, {"12345", "67890"}, {"12345", "67890"}},
      {"past the limit the file restarts", "", 10, {"12345", "67890", "a", "b"}, {"b"}},
      {"an oversized file is emptied after the first write", std::string(30, 'x') + "\n", 10,
       {"a", "b"}, {"b"}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    ConsoleCapture console(dir);
    std::filesystem::create_directory(dir / "logs");
    ASSERT_TRUE(test_support::WriteFile(dir / "logs/run.log", c.existing));
    LogWriter writer(dir.path(), c.limit);
    writer.Init();
    for (const std::string& text : c.writes) writer.Write(text);
    writer.Close();  // returns once the queue is written
    EXPECT_EQ(Texts(ReadFile(dir / "logs/run.log")), c.want) << c.name;
  }
}

// Of the values tried, just "on" silences the console. The development build adds the source
// location to the echo alone; the file still holds the bare "hello" in each case.
TEST_F(LogWriterTest, EchoToTheConsole) {
  struct Case {
    std::string name;
    const char* background;
    bool testing;
    std::optional<std::string> want_echo;  // nullopt: nothing echoed
  } cases[] = {
      {"foreground", nullptr, false, "hello"},
      {"background", "on", false, std::nullopt},
      {"other value", "off", false, "hello"},
      {"development build", nullptr, true, "hello (apps/log_writer_test.cc:"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    ConsoleCapture console(dir);
    if (c.background) ::setenv(std::string(consts::kEnvBackground).c_str(), c.background, 1);
    consts::IsTesting = c.testing;
    LogWriter writer(dir.path());
    writer.Init();
    writer.Write("hello");
    writer.Close();
    ::unsetenv(std::string(consts::kEnvBackground).c_str());
    consts::IsTesting = false;

    EXPECT_EQ(Texts(ReadFile(dir / "logs/run.log")), std::vector<std::string>{"hello"}) << c.name;
    const std::string echoed = console.Text();
    if (c.want_echo) {
      EXPECT_TRUE(RE2::PartialMatch(echoed, std::string("^") + kTimePrefix)) << echoed;
      // A substring search, because the echo also carries the time prefix and, in a development
      // build, a line number that shifts with edits.
      EXPECT_NE(echoed.find(*c.want_echo), std::string::npos) << c.name << ": " << echoed;
    } else {
      EXPECT_EQ(echoed, "") << c.name;
    }
  }
}

TEST_F(LogWriterTest, TheDevelopmentEchoNamesTheLoggingCode) {
  // Whatever facade a line goes through, the echo names the line that logged
  // it, not the facade's own code.
  struct Case {
    std::string name;
    // The logging call and its __LINE__ must stay on one source line; split over two, the returned
    // number would no longer match the one in the echo.
    std::function<int()> log;  // logs one line and returns its line number
  } cases[] = {
      {"console log", [] { base::logs::Println("[T]", "one"); return __LINE__; }},
      {"printf", [] { base::logs::Printf("[T]%s", "two"); return __LINE__; }},
      {"error", [] { base::logs::PrintError(base::Error::New("three")); return __LINE__; }},
      {"node log", [] { remotelogs::Println("T", "four"); return __LINE__; }},
      {"node log error", [] { remotelogs::Error("T", "five"); return __LINE__; }},
      {"console only", [] { conlog::Println("T", "six"); return __LINE__; }},
  };
  ConsoleCapture console(dir_);
  consts::IsTesting = true;
  auto writer = std::make_shared<LogWriter>(dir_.path());
  writer->Init();
  base::logs::InstallWriter(writer);
  std::vector<int> lines;
  for (const Case& c : cases) lines.push_back(c.log());
  // Removing the writer closes it and writes out its queue, so this comes before the console is
  // read.
  base::logs::InstallWriter(nullptr);
  const std::string echoed = console.Text();
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string where = "(apps/log_writer_test.cc:" + std::to_string(lines[i]) + ")";
    EXPECT_NE(echoed.find(where), std::string::npos) << cases[i].name << ": " << echoed;
  }
  // The node log calls also leave entries in a queue of their own; it is emptied so that later
  // tests do not find them.
  while (remotelogs::TryPop()) {
  }
}

TEST_F(LogWriterTest, UnusableLogDirectoryIsReportedAndLoggingGoesOn) {
  ConsoleCapture console(dir_);
  LogWriter writer(dir_ / "missing");
  writer.Init();
  // Nothing takes the queue: it fills and drops instead of blocking.
  for (size_t i = 0; i < 2 * LogWriter::kQueueCapacity; ++i) writer.Write("still here");
  writer.Close();

  const std::string text = console.Text();
  EXPECT_NE(text.find("[LOG]create log dir failed: "), std::string::npos) << text;
  EXPECT_NE(text.find("[LOG]open log file failed: "), std::string::npos) << text;
  // The echo does not depend on the file, so lines still show on the console when the log cannot
  // be opened.
  EXPECT_NE(text.find("still here"), std::string::npos);
}

TEST_F(LogWriterTest, ConsoleLogGoesThroughTheInstalledWriter) {
  ConsoleCapture console(dir_);
  // InstallRunLog takes no directory, so the root has to be set before it is called. The
  // background variable is set first too, which is why the console stays empty at the end.
  base::bootstrap::SetRootForTesting(dir_.path());
  ::setenv(std::string(consts::kEnvBackground).c_str(), "on", 1);
  InstallRunLog();
  base::logs::Println("[NODE]", "up");
  base::logs::InstallWriter(nullptr);  // closes it, writing what was queued

  EXPECT_EQ(Texts(ReadFile(RunLog())), std::vector<std::string>{"[NODE] up"});
  EXPECT_EQ(console.Text(), "");
}

}  // namespace
}  // namespace tarsk::apps
