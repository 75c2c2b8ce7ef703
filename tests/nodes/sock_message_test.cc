/*
 * Pins the text form of a command: what Encode writes, and what Decode takes or refuses. The
 * decoding cases form one table; each line is judged first by whether it decodes and only then by
 * its code and params. Extreme nesting has a test of its own.
 */
#include "nodes/sock_message.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace tarsk::nodes {
namespace {

using Json = nlohmann::json;

Command Cmd(std::string code, Json params = nullptr) {
  return Command{std::move(code), std::move(params), nullptr};
}

TEST(CommandTest, EncodesCodeFirstThenParams) {
  EXPECT_EQ(Cmd("pid").Encode(), R"({"code":"pid","params":null})");
  EXPECT_EQ(Cmd("", {{"b", 1}, {"a", "x"}}).Encode(), R"({"code":"","params":{"a":"x","b":1}})");
  // The byte 0xFF cannot occur in UTF-8, so it is written as U+FFFD, the bytes EF BF BD.
  EXPECT_EQ(Cmd("bad\xff").Encode(), "{\"code\":\"bad\xEF\xBF\xBD\",\"params\":null}");
}

TEST(CommandTest, Decodes) {
  struct Case {
    std::string line;
    bool ok;
    std::string code;
    Json params;
  };
  // The length 20 given with the NUL case counts 15 bytes of JSON, the NUL and 4 of junk; without
  // it the string would end at the NUL and decode.
  const Case cases[] = {
      {R"({"code":"pid","params":null})", true, "pid", nullptr},
      {R"({"code":"pid"})", true, "pid", nullptr},
      {R"({"params":{"pid":7},"code":"pid","extra":1})", true, "pid", {{"pid", 7}}},
      {R"({"code":null})", true, "", nullptr},
      {"", false, "", nullptr},
      {"not json", false, "", nullptr},
      {"[1]", false, "", nullptr},
      {R"({"code":5})", false, "", nullptr},
      {R"({"code":"x","params":[1]})", false, "", nullptr},
      {"{\"code\":\"\xff\"}", false, "", nullptr},
      // The decoder took a NUL byte for the end of the text.
      {std::string("{\"code\":\"stop\"}\0junk", 20), false, "", nullptr},
      // Any deep nesting would overflow the stack of the code that encodes it.
      {R"({"code":"x","params":{"a":)" + std::string(40, '[') + std::string(40, ']') + "}}",
       false, "", nullptr},
      {R"({"code":"x","params":{"a":"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["}})", true, "x",
       {{"a", std::string(42, '[')}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto got = Command::Decode(c.line);
    ASSERT_EQ(got.ok(), c.ok) << got.error().message();
    // A refused line has no value, so nothing below may be looked at.
    if (!c.ok) continue;
    EXPECT_EQ(got->Code, c.code);
    EXPECT_EQ(got->Params, c.params);
    EXPECT_EQ(got->conn, nullptr);
  }
}

TEST(CommandTest, ADeeplyNestedMessageIsRefusedBeforeItCanHurt) {
  const int depth = 200000;  // about 400 KB: under the message cap
  const std::string line = R"({"code":"x","params":{"a":)" + std::string(depth, '[') +
                           std::string(depth, ']') + "}}";
  auto got = Command::Decode(line);
  ASSERT_FALSE(got.ok());
  // The exact text shows that the depth check refused the line: its brackets are balanced, so it
  // is valid JSON.
  EXPECT_EQ(got.error().message(), "invalid command: nested deeper than 32 levels");
}

TEST(CommandTest, ReplyWithoutConnectionDoesNothing) { EXPECT_TRUE(Cmd("pid").ReplyOk().ok()); }

}  // namespace
}  // namespace tarsk::nodes
