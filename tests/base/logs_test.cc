/*
 * Checks the console log: what a line looks like, how colour tags turn into escape codes, and how
 * a source path is shortened. Console text is captured and matched against a time pattern, while
 * an installed writer receives the bare texts in place of the console. The installed writer
 * outlives a single call and is shared by later ones, so the fixture removes it after each test.
 */
#include "base/logs.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test_support/console.h"
#include "test_support/temp_dir.h"

namespace tarsk::base::logs {
namespace {

using test_support::ConsoleCapture;
using test_support::TempDir;

const char kTimePrefix[] = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";

// Splits at newlines and drops whatever follows the last one, so "a\nb" gives just "a". A final
// line that lost its newline therefore shows up as a wrong line count.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  return lines;
}

// Keeps the texts in memory. The lock covers appends, which may come from several threads; the
// tests read the fields without it, so no other thread may be logging by then.
class RecordingWriter : public Writer {
 public:
  void Write(std::string_view text, std::source_location) override {
    std::lock_guard<std::mutex> lock(mu);
    texts.emplace_back(text);
  }
  void Close() override { closed = true; }

  std::mutex mu;
  std::vector<std::string> texts;
  bool closed = false;
};

// Leaves the console log as it found it: no writer installed.
class LogsTest : public ::testing::Test {
 protected:
  void TearDown() override { InstallWriter(nullptr); }
  TempDir dir_;
};

TEST_F(LogsTest, ConsoleLinesCarryTheTimeAndNeverInterleave) {
  ConsoleCapture console(dir_);
  Println("a", 1);
  Println("flag", true, 2.5);
  // Text that already ends in a newline must not get a second one, or the line count below would
  // be off.
  ConsolePrint("already ended\n");

  constexpr int kThreads = 4, kLines = 200;
  const std::string payload(300, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is copied because the loop changes it; the payload is captured by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) Printf("t%d %s", t, payload.c_str());
    });
  }
  for (std::thread& t : threads) t.join();

  const std::vector<std::string> lines = Lines(console.Text());
  // Three lines from above plus 4 * 200 from the threads, 803 in all.
  ASSERT_EQ(lines.size(), 3u + kThreads * kLines);
  EXPECT_TRUE(RE2::FullMatch(lines[0], std::string(kTimePrefix) + "a 1")) << lines[0];
  EXPECT_TRUE(RE2::FullMatch(lines[1], std::string(kTimePrefix) + "flag true 2.5")) << lines[1];
  EXPECT_TRUE(RE2::FullMatch(lines[2], std::string(kTimePrefix) + "already ended")) << lines[2];
  const std::string line_pattern = std::string(kTimePrefix) + "t[0-3] " + payload;
  for (size_t i = 3; i < lines.size(); ++i) {
    ASSERT_TRUE(RE2::FullMatch(lines[i], line_pattern)) << lines[i];
  }
}

// Only known tags in their exact spelling are replaced, so "<word>" and "< code>" pass through
// unchanged. With colour off, known tags are dropped and their content stays.
TEST_F(LogsTest, ColourMarkup) {
  struct Case {
    std::string format;
    bool colour;
    std::string want;
  } cases[] = {
      {"<code>x</code>", true, "\x1b[1;33mx\x1b[0m"},
      {"<word>x</word>", true, "<word>x</word>"},
      {"<error>e</error> <ok>o</ok> <b>", true, "\x1b[1;31me\x1b[0m \x1b[1;32mo\x1b[0m <b>"},
      {"<code>x</code>", false, "x"},
      {"< code>x</code >", true, "< code>x</code >"},
      {"", true, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ColourMarkup(c.format, c.colour), c.want) << c.format;
  }
  EXPECT_EQ(Sprintf("<green>%d</green>%%", 5), "\x1b[1;32m5\x1b[0m%");
}

TEST_F(LogsTest, InstalledWriterTakesTextsAndIsClosedWhenReplaced) {
  ConsoleCapture console(dir_);
  auto first = std::make_shared<RecordingWriter>();
  auto second = std::make_shared<RecordingWriter>();
  InstallWriter(first);
  Printf("<warn>%s</warn>", "w");
  PrintError(Error::New("boom"));
  InstallWriter(second);
  Println("after");

  // The writer gets neither time prefix nor newline, but colour codes are already in place.
  EXPECT_EQ(first->texts, (std::vector<std::string>{"\x1b[1;33mw\x1b[0m", "[ERROR]boom"}));
  EXPECT_TRUE(first->closed);
  EXPECT_EQ(second->texts, std::vector<std::string>{"after"});
  EXPECT_FALSE(second->closed);
  EXPECT_EQ(console.Text(), "");
}

TEST_F(LogsTest, ErrorfAppendsItsCallerAndSkipsMarkup) {
  auto writer = std::make_shared<RecordingWriter>();
  InstallWriter(writer);
  // Errorf must stay on the very next line, or the expected line number is wrong.
  const int line = __LINE__ + 1;
  Errorf("<code>%d %s", 5, "100%");
  ASSERT_EQ(writer->texts.size(), 1u);
  const std::string& text = writer->texts[0];
  EXPECT_TRUE(text.starts_with("<code>5 100%\n\t\t")) << text;
  EXPECT_TRUE(text.ends_with("logs_test.cc:" + std::to_string(line))) << text;
}

// A workspace prefix is removed after its path is normalized, and a relative workspace counts from
// the current directory. A file outside the workspace loses just its leading slash. With the
// workspace unset or empty, the path is cut to start at its first "src" directory, or kept whole
// if it has none.
TEST(ShortenSourcePathTest, Rules) {
  const std::string cwd = std::filesystem::current_path().string();
  struct Case {
    std::string file;
    const char* workspace;
    std::string want;
  } cases[] = {
      {"/ws/src/base/x.cc", "/ws", "src/base/x.cc"},
      {"/ws/src/base/x.cc", "/ws/", "src/base/x.cc"},
      {"/ws/src/base/x.cc", "/ws/./", "src/base/x.cc"},
      {"/other/src/a.cc", "/ws", "other/src/a.cc"},
      {cwd + "/rel/src/a.cc", "rel", "src/a.cc"},
      {"/a/b/src/c/src/d.cc", nullptr, "src/c/src/d.cc"},
      {"/a/b/src/c/d.cc", "", "src/c/d.cc"},
      {"/a/b.cc", nullptr, "/a/b.cc"},
  };
  for (const Case& c : cases) {
    // The label avoids streaming a null char pointer, which is undefined behaviour.
    EXPECT_EQ(ShortenSourcePath(c.file, c.workspace), c.want)
        << c.file << " " << (c.workspace ? c.workspace : "(unset)");
  }
}

}  // namespace
}  // namespace tarsk::base::logs
