#include "nodes/sock_conn.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <thread>
#include <vector>

namespace tarsk::nodes {
namespace {

using base::Error;

// What the message reader makes of the bytes written to one connection before
// the writer closes it.
TEST(ReadCommandsTest, SplitsDecodesAndDiscards) {
  const std::string big(3000, 'x');
  struct Case {
    std::string name;
    std::vector<std::string> writes;
    std::vector<std::string> want_codes;
    size_t want_errors;
  };
  const Case cases[] = {
      {"two back to back", {"{\"code\":\"a\"}\n{\"code\":\"b\"}\n"}, {"a", "b"}, 0},
      {"split across writes", {"{\"co", "de\":\"a\"", "}\n{\"code\":\"b\"}\n"}, {"a", "b"}, 0},
      {"longer than a chunk", {"{\"code\":\"" + big + "\"}\n"}, {big}, 0},
      {"undecodable skipped", {"{\"code\":\"a\"}\nnope\n\n{\"code\":\"b\"}\n"}, {"a", "b"}, 2},
      {"unterminated tail dropped", {"{\"code\":\"a\"}\n{\"code\":\"b\"}"}, {"a"}, 0},
      {"over-long message", {std::string(kMaxSockMessageBytes + 1, ' ')}, {}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    auto reader = std::make_shared<Conn>(fds[0]);
    auto writer = std::make_shared<Conn>(fds[1]);
    std::thread write_all([&] {
      // The reader's decoding is under test; a write it did not wait for may fail.
      for (const auto& bytes : c.writes) (void)writer->Write(bytes);
      writer->Close();
    });
    std::vector<std::string> codes;
    size_t errors = 0;
    ReadCommands(
        reader, absl::InfiniteFuture(),
        [&](Command command) {
          EXPECT_EQ(command.conn, reader);
          codes.push_back(command.Code);
        },
        [&](const Error&) { ++errors; });
    reader->Close();  // unblocks a writer left with unread bytes
    write_all.join();
    EXPECT_EQ(codes, c.want_codes);
    EXPECT_EQ(errors, c.want_errors);
  }
}

}  // namespace
}  // namespace tarsk::nodes
