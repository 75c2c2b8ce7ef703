/*
 * Drives the control socket end to end: a Sock listens on a thread of the test process, at a file
 * in a temporary directory, and clients reach it through Send, through raw connections or from a
 * forked child. Serving owns the listening thread, ErrorLog collects what the server reports, and
 * ReadUntilEnded and FirstReply read the client's side. Callbacks run while the test body goes on,
 * so what both touch is guarded by a mutex or a notification. Handlers are set before a Serving
 * starts, and a Serving is stopped before its socket goes.
 */
#include "nodes/sock.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "absl/synchronization/notification.h"
#include "goman/goman.h"
#include "nodes/node_commands.h"
#include "test_support/console.h"
#include "test_support/temp_dir.h"
#include "test_support/wait.h"

namespace tarsk::nodes {
namespace {

namespace fs = std::filesystem;
using base::Error;
using Json = nlohmann::json;
using test_support::TempDir;
using test_support::WaitUntil;

// Runs Listen on its own thread until Stop.
class Serving {
 public:
  // The thread starts before the constructor's body and writes result_, which is declared ahead of
  // thread_ and so is already built; up_ is touched by the constructing thread alone. Keep that
  // order of members. The wait lets a test dial at once, and up() is false if the listener never
  // came up.
  explicit Serving(Sock& sock) : sock_(sock), thread_([this] { result_ = sock_.Listen(); }) {
    up_ = WaitUntil([&] { return sock_.IsListening(); });
  }
  ~Serving() { (void)Stop(); }  // tests that care call Stop() and check it

  bool up() const { return up_; }
  // Closes the socket and returns what Listen returned.
  Error Stop() {
    (void)sock_.Close();  // only asks the listener to stop
    // After the join result_ can be read without a lock. The check lets the destructor call Stop
    // again after a test has done so.
    if (thread_.joinable()) thread_.join();
    return result_;
  }

 private:
  // Not owned: the socket must outlive this object, so tests declare the Serving after it.
  Sock& sock_;
  Error result_;
  std::thread thread_;
  bool up_ = false;
};

// Errors handed to a Sock's OnError callback.
class ErrorLog {
 public:
  // The callback keeps a bare pointer to the log, which must therefore live until the listener has
  // stopped. Tests declare the log before the Serving, whose destructor runs first.
  Sock::ErrorFunc Callback() {
    return [this](const Error& err) {
      std::lock_guard<std::mutex> lock(mu_);
      messages_.push_back(err.message());
    };
  }
  // Hands out a copy made under the lock, so the caller can compare it while the server goes on
  // reporting.
  std::vector<std::string> Messages() {
    std::lock_guard<std::mutex> lock(mu_);
    return messages_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> messages_;
};

// Replies to every command with its own code and params.
// A reply to a client that went away has nobody to tell.
void Echo(const Command& command) {
  (void)command.Reply(Command{command.Code, command.Params, nullptr});
}

Command Cmd(std::string code, Json params = nullptr) {
  return Command{std::move(code), std::move(params), nullptr};
}

// The bytes the server wrote to `conn` before ending it, or nullopt when it
// has not ended it within ten seconds.
std::optional<std::string> ReadUntilEnded(Conn& conn) {
  // One deadline covers the whole read. The time left is worked out anew each round, so a server
  // that sends a byte now and then cannot stretch it.
  const absl::Time deadline = absl::Now() + absl::Seconds(10);
  std::string bytes;
  for (;;) {
    const int64_t left_ms = absl::ToInt64Milliseconds(deadline - absl::Now());
    pollfd pfd{conn.fd(), POLLIN, 0};
    // A negative time would make poll wait without end, so a deadline already passed becomes 0, a
    // mere look.
    int ready = ::poll(&pfd, 1, static_cast<int>(std::max<int64_t>(0, left_ms)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char chunk[256];
    ssize_t n = ::read(conn.fd(), chunk, sizeof(chunk));
    if (n < 0 && errno == EINTR) continue;
    // End of file and a read error such as a reset both count as the end. An empty string thus
    // means ended without a word, while nullopt means still open.
    if (n <= 0) return bytes;
    bytes.append(chunk, static_cast<size_t>(n));
  }
}

// The codes of the replies read from `conn` until the first one arrives.
std::vector<std::string> FirstReply(const std::shared_ptr<Conn>& conn) {
  std::vector<std::string> codes;
  ReadCommands(
      conn, absl::Now() + absl::Seconds(10),
      [&](Command reply) {
        codes.push_back(reply.Code);
        // Closing ends the read loop at the first reply instead of at the ten-second deadline.
        conn->Close();
      },
      nullptr);
  return codes;
}

TEST(SockPathTest, FollowsTmpdir) {
  struct Case {
    std::optional<std::string> tmpdir;
    std::string want;
  };
  const Case cases[] = {
      {std::nullopt, "/tmp/tarsk-index.sock"},
      {"", "/tmp/tarsk-index.sock"},
      {"/var/run/x", "/var/run/x/tarsk-index.sock"},
  };
  const char* saved = std::getenv("TMPDIR");
  // Copied before the loop changes the variable, since setenv and unsetenv may invalidate the
  // pointer that getenv gave.
  std::optional<std::string> restore = saved ? std::optional<std::string>(saved) : std::nullopt;
  for (const Case& c : cases) {
    if (c.tmpdir) {
      setenv("TMPDIR", c.tmpdir->c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
    EXPECT_EQ(Sock::PathFor("tarsk-index"), c.want);
    EXPECT_EQ(Sock("tarsk-index").Path(), c.want);
  }
  if (restore) {
    setenv("TMPDIR", restore->c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
}

class SockTest : public ::testing::Test {
 protected:
  // Two calls in one test give two sockets on the same path, which the tests with a second
  // listener rely on.
  std::unique_ptr<Sock> NewSock(SockOptions options = {}) {
    return Sock::AtPath(dir_ / "node.sock", options);
  }

  TempDir dir_;
};

TEST_F(SockTest, RoundTripRunsCommandCallbackThenCodeHandler) {
  auto sock = NewSock();
  std::mutex mu;
  std::vector<std::string> calls;
  sock->OnCommand([&](const Command& command) {
    {
      std::lock_guard<std::mutex> lock(mu);
      calls.push_back("command " + command.Code);
    }
    Echo(command);
  });
  sock->On("pid", [&](const Json& params) {
    std::lock_guard<std::mutex> lock(mu);
    calls.push_back("handler " + params.dump());
  });
  Serving serving(*sock);
  ASSERT_TRUE(serving.up());

  auto reply = sock->Send(Cmd("pid", {{"n", 1}}));
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  EXPECT_EQ(reply->Code, "pid");
  EXPECT_EQ(reply->Params, Json({{"n", 1}}));
  EXPECT_EQ(reply->conn, nullptr);
  // Send returns once the command callback has replied, which comes before the code handler, so
  // the second entry may still be missing here.
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> lock(mu);
    return calls.size() == 2;
  }));
  // Read without the lock: both entries are in and no other command was sent, so nothing writes
  // any more.
  EXPECT_EQ(calls, (std::vector<std::string>{"command pid", "handler {\"n\":1}"}));
  EXPECT_TRUE(serving.Stop().ok());
}

TEST_F(SockTest, TwoRequestsOnOneConnectionAreServedInOrder) {
  auto sock = NewSock();
  sock->OnCommand(Echo);
  Serving serving(*sock);
  ASSERT_TRUE(serving.up());

  auto conn = sock->Dial();
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  // One write carries both lines, so the second can already be waiting while the first is served;
  // the replies must still come as a, b.
  ASSERT_TRUE((*conn)->Write(Cmd("a").Encode() + "\n" + Cmd("b").Encode() + "\n").ok());
  std::vector<std::string> codes;
  ReadCommands(
      *conn, absl::Now() + absl::Seconds(10),
      [&](Command reply) {
        codes.push_back(reply.Code);
        // Ends the read at the second reply; with the connection left open it would last until the
        // deadline.
        if (codes.size() == 2) (*conn)->Close();
      },
      nullptr);
  EXPECT_EQ(codes, (std::vector<std::string>{"a", "b"}));
}

TEST_F(SockTest, CommandsOfDifferentConnectionsRunConcurrently) {
  auto sock = NewSock();
  absl::Notification released;
  // The first command stays in its handler until the second one's handler runs, which a server
  // taking commands in turn could not manage. Should "release" be served first, "wait" finds it
  // notified and returns at once, so either order passes. The bound keeps a failure from hanging
  // the test.
  sock->OnCommand([&](const Command& command) {
    if (command.Code == "wait") released.WaitForNotificationWithTimeout(absl::Seconds(10));
    if (command.Code == "release") released.Notify();
    (void)command.ReplyOk();  // the client may have gone; the test reads what it got
  });
  Serving serving(*sock);
  ASSERT_TRUE(serving.up());

  std::optional<base::Result<Command>> waited;
  std::thread waiter([&] { waited = sock->Send(Cmd("wait")); });
  EXPECT_TRUE(sock->Send(Cmd("release")).ok());
  waiter.join();
  EXPECT_TRUE(released.HasBeenNotified());
  ASSERT_TRUE(waited->ok());
}

TEST_F(SockTest, SendFailures) {
  struct Case {
    std::string name;
    bool listening;
    Sock::CommandFunc on_command;
    std::string want_error_part;
  };
  // A connection closed without a reply gives the same error as silence until the deadline.
  const Case cases[] = {
      {"nobody listens", false, nullptr, "connect: no such file or directory"},
      {"no answer before the deadline", true, [](const Command&) {}, "waiting for reply timeout"},
      {"closed without reply", true, [](const Command& c) { c.conn->Close(); },
       "waiting for reply timeout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sock = NewSock();
    sock->OnCommand(c.on_command);
    // Built in place, and only for the cases that listen: the thread holds the object's address,
    // so a Serving must not move.
    std::optional<Serving> serving;
    if (c.listening) {
      serving.emplace(*sock);
      ASSERT_TRUE(serving->up());
    }
    EXPECT_EQ(sock->IsListening(), c.listening);
    auto reply = sock->SendTimeout(Cmd("pid"), absl::Milliseconds(200));
    ASSERT_FALSE(reply.ok());
    EXPECT_NE(reply.error().message().find(c.want_error_part), std::string::npos)
        << reply.error().message();
  }
}

TEST_F(SockTest, ListenRefusesWhenSomethingAnswers) {
  auto first = NewSock();
  first->OnCommand(Echo);
  Serving serving(*first);
  ASSERT_TRUE(serving.up());

  auto second = NewSock();
  // Runs on the test's own thread: a Listen that began to serve here instead of failing would not
  // return.
  EXPECT_EQ(second->Listen().message(), "bind: address already in use");
  // The refused attempt must also have left the first listener's file in place.
  EXPECT_TRUE(first->Send(Cmd("pid")).ok());
}

TEST_F(SockTest, ListenReplacesStaleFileButNotDirectory) {
  struct Case {
    std::string name;
    bool directory;
  };
  for (const Case& c : {Case{"stale file", false}, Case{"directory", true}}) {
    SCOPED_TRACE(c.name);
    auto sock = NewSock();
    sock->OnCommand(Echo);
    if (c.directory) {
      ASSERT_TRUE(fs::create_directory(sock->Path()));
      Error err = sock->Listen();
      EXPECT_NE(err.message().find("bind: address already in use"), std::string::npos)
          << err.message();
      // A directory at the path is refused like a live listener, and must not be removed on the
      // way.
      EXPECT_TRUE(fs::is_directory(sock->Path()));
      fs::remove(sock->Path());
      continue;
    }
    // A plain file stands for the remains of an earlier run: nothing answers there, so Listen may
    // put its socket in its place.
    ASSERT_TRUE(test_support::WriteFile(sock->Path(), "left over"));
    Serving serving(*sock);
    ASSERT_TRUE(serving.up());
    EXPECT_TRUE(sock->Send(Cmd("pid")).ok());
    EXPECT_TRUE(serving.Stop().ok());
  }
}

TEST_F(SockTest, CloseRemovesFileEndsConnectionsAndAllowsListenAgain) {
  auto sock = NewSock();
  absl::Notification received;
  sock->OnCommand([&](const Command&) { received.Notify(); });
  Serving serving(*sock);
  ASSERT_TRUE(serving.up());
  // A client that sent a command nobody answers and keeps its connection open.
  auto idle = sock->Dial();
  ASSERT_TRUE(idle.ok());
  ASSERT_TRUE((*idle)->Write(Cmd("unknown").Encode() + "\n").ok());
  // Once the command has been handled the server surely holds the connection; a stop before that
  // might find it still waiting to be accepted.
  ASSERT_TRUE(received.WaitForNotificationWithTimeout(absl::Seconds(10)));

  EXPECT_TRUE(serving.Stop().ok());
  EXPECT_FALSE(fs::exists(sock->Path()));
  EXPECT_FALSE(sock->IsListening());
  char byte;
  EXPECT_EQ(::read((*idle)->fd(), &byte, 1), 0) << std::strerror(errno);  // the server let go

  // A Notification may be notified only once, so the first callback has to be replaced before
  // another command arrives.
  sock->OnCommand(Echo);
  Serving again(*sock);
  ASSERT_TRUE(again.up());
  EXPECT_TRUE(sock->Send(Cmd("pid")).ok());
}

TEST_F(SockTest, CloseLeavesAnotherListenersFileAlone) {
  // The hour keeps the old listener from putting its deleted file back during the test, as
  // DeletedSocketFileIsRecreated shows it doing with 20 ms.
  auto old_sock = NewSock(SockOptions{absl::Hours(1)});
  Serving old_serving(*old_sock);
  ASSERT_TRUE(old_serving.up());
  // Removing the file does not end the old listener, whose descriptor stays open; it only frees
  // the path for the new one.
  fs::remove(old_sock->Path());

  auto new_sock = NewSock();
  new_sock->OnCommand(Echo);
  Serving new_serving(*new_sock);
  ASSERT_TRUE(new_serving.up());
  // The path now names the new listener's file. A stop that removed whatever lies there would make
  // the Send below fail.
  EXPECT_TRUE(old_serving.Stop().ok());
  EXPECT_TRUE(new_sock->Send(Cmd("pid")).ok());
}

TEST_F(SockTest, DeletedSocketFileIsRecreated) {
  auto sock = NewSock(SockOptions{absl::Milliseconds(20)});
  sock->OnCommand(Echo);
  Serving serving(*sock);
  ASSERT_TRUE(serving.up());
  ASSERT_TRUE(fs::remove(sock->Path()));
  // Tries may fail while the file is gone; the first success shows that it is back and served.
  EXPECT_TRUE(WaitUntil([&] { return sock->Send(Cmd("pid")).ok(); }));
}

TEST_F(SockTest, DestructorStopsListen) {
  auto sock = NewSock();
  std::thread listener([&] { (void)sock->Listen(); });  // ends by the destructor under test
  // Besides the listening itself, this makes sure that the thread has read the pointer before
  // reset clears it.
  ASSERT_TRUE(WaitUntil([&] { return sock->IsListening(); }));
  sock.reset();
  listener.join();
  EXPECT_FALSE(fs::exists(dir_ / "node.sock"));
}

// Connects as `uid`, sends `request` and reports by exit status what happened.
// The child only makes async-signal-safe calls: the parent has threads.
enum ClientOutcome {
  // The values stay clear of 0 and 1, the usual exit statuses, and fit the 8 bits that waitpid
  // hands over.
  kReplied = 20,
  kClosed = 21,
  kNoAnswer = 22,
  kAccessDenied = 30,
  kConnectFailed = 31,
  kSetUserFailed = 40
};

int ClientAs(uid_t uid, const std::string& path, const std::string& request) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address was zeroed and its last byte is left alone, so the path stays terminated; a longer
  // one would be cut.
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  pid_t pid = ::fork();
  if (pid == 0) {
    // Groups and group id go first: once the user id is given up, the process may no longer change
    // them.
    if (uid != ::getuid() && (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
                              ::setresuid(uid, uid, uid) != 0)) {
      ::_exit(kSetUserFailed);
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      ::_exit(errno == EACCES ? kAccessDenied : kConnectFailed);
    }
    // The server may already have closed the connection, and SIGPIPE would then kill the child
    // before it could report. A failed send needs no check, as the read below shows the end.
    [[maybe_unused]] ssize_t w = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, 10000) <= 0) ::_exit(kNoAnswer);
    char byte;
    ::_exit(::read(fd, &byte, 1) > 0 ? kReplied : kClosed);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal gives -1, which matches no outcome.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(SockTest, ServesOnlyItsOwnUserAndRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  constexpr uid_t kNobody = 65534;
  // The other user must be able to pass through the directory, or the second case would test its
  // mode instead of the socket file's.
  fs::permissions(dir_.path(), fs::perms(0755));
  auto sock = NewSock();
  ErrorLog errors;
  sock->OnError(errors.Callback());
  sock->OnCommand(Echo);
  Serving serving(*sock);
  ASSERT_TRUE(serving.up());

  struct stat st;
  ASSERT_EQ(::lstat(sock->Path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  struct Case {
    std::string name;
    uid_t uid;
    bool open_file_to_everyone;
    int want;
  };
  // The last case opens the file to everyone and does not undo it, so the owner-only case has to
  // come before it.
  const Case cases[] = {
      {"own user", ::geteuid(), false, kReplied},
      {"other user, owner-only file", kNobody, false, kAccessDenied},
      {"other user past the file mode", kNobody, true, kClosed},
  };
  const std::string request = Cmd("pid").Encode() + "\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.open_file_to_everyone) ASSERT_EQ(::chmod(sock->Path().c_str(), 0666), 0);
    EXPECT_EQ(ClientAs(c.uid, sock->Path(), request), c.want);
  }
  // One message for two refusals: with the owner-only file the kernel fails the connect, and the
  // server never hears of it.
  EXPECT_EQ(errors.Messages(), std::vector<std::string>{"refused a connection from uid 65534"});
}

TEST_F(SockTest, FloodOfConnectionsNeedsNoThreadsAndIsLoggedOnce) {
  constexpr int kFlood = 10000;
  // Whatever else the process may start meanwhile; one thread per connection
  // passes it within the first few dozen.
  constexpr int kHandful = 4;
  rlimit saved;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit raised = saved;
  // A process may raise its soft limit up to the hard one without privileges.
  raised.rlim_cur = raised.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
  struct Restore {
    // Put back by the destructor, so that an assertion that leaves the test early restores the
    // limit too.
    rlimit limit;
    ~Restore() { ::setrlimit(RLIMIT_NOFILE, &limit); }
  } restore{saved};
  // Half of the descriptors are left to the server and the rest of the process.
  const size_t hold = std::min<rlim_t>(kFlood, raised.rlim_cur / 2);

  test_support::ConsoleCapture console(dir_);
  auto sock = NewSock();
  sock->OnCommand(NodeCommandHandler());
  Serving serving(*sock);
  ASSERT_TRUE(serving.up());

  // Counted with the listener up, so its own thread is not held against the flood.
  const int before = LiveThreadCount();
  int most = before;
  std::vector<std::shared_ptr<Conn>> held;
  held.reserve(hold);
  // Stops early once too many threads are seen: with 5 before, the loop goes on at 9 and ends at
  // 10, and the check after it fails.
  for (int i = 0; i < kFlood && most <= before + kHandful; ++i) {
    auto conn = sock->DialTimeout(absl::Seconds(10));
    ASSERT_TRUE(conn.ok()) << "connection " << i << ": " << conn.error().message();
    // With a descriptor limit of 4096, the first 2048 connections stay open and each later one is
    // dropped at the end of its round.
    if (held.size() < hold) held.push_back(std::move(*conn));
    // Samples fall at 0, 50, 100 and so on, so one thread per connection would show by the second.
    if (i % 50 == 0) most = std::max(most, LiveThreadCount());
  }
  most = std::max(most, LiveThreadCount());
  // Looked at while the connections are still held, when a task started for one of them would be
  // alive.
  for (const goman::Instance& task : goman::List()) {
    EXPECT_EQ(task.File.find("nodes/sock.cc"), std::string::npos) << task.File << "#" << task.Line;
  }
  // The server refuses new connections while too many are open, so these must go before the
  // request below can be answered.
  held.clear();
  EXPECT_LE(most, before + kHandful);

  std::optional<Command> reply;
  // The server may need a moment to notice the closed connections, so a refused request is tried
  // again.
  EXPECT_TRUE(WaitUntil([&] {
    auto got = sock->SendTimeout(Cmd("pid"), absl::Seconds(1));
    if (got.ok()) reply = std::move(*got);
    return got.ok();
  }));
  ASSERT_TRUE(reply);
  // Client and server share this process, hence the same pid.
  EXPECT_EQ(reply->Params["pid"], ::getpid());

  const std::string text = console.Text();
  const std::string line = "[NODE]control socket: more than 64 connections open, refusing new ones";
  int lines = 0;
  for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++lines;
  EXPECT_EQ(lines, 1) << text;
}

TEST_F(SockTest, IdleConnectionIsClosedUnlessItsCommandRuns) {
  auto sock = NewSock(SockOptions{.idle_timeout = absl::Milliseconds(50)});
  absl::Notification started, release;
  sock->OnCommand([&](const Command& command) {
    started.Notify();
    release.WaitForNotificationWithTimeout(absl::Seconds(10));
    (void)command.ReplyOk();  // the client may have gone; the test reads what it got
  });
  Serving serving(*sock);
  ASSERT_TRUE(serving.up());
  auto busy = sock->Dial();
  ASSERT_TRUE(busy.ok());
  ASSERT_TRUE((*busy)->Write(Cmd("slow").Encode() + "\n").ok());
  // The silent connection is dialled only after this, so when it is closed as idle the busy one
  // has been quiet for at least as long.
  ASSERT_TRUE(started.WaitForNotificationWithTimeout(absl::Seconds(10)));

  auto silent = sock->Dial();
  ASSERT_TRUE(silent.ok());
  // An empty string means closed without a byte; nullopt would mean still open.
  EXPECT_EQ(ReadUntilEnded(**silent), std::optional<std::string>(""));
  // By now the busy connection has sent nothing for longer than the time-out
  // too, but its command still runs: it gets the reply, then is closed alike.
  release.Notify();
  EXPECT_EQ(ReadUntilEnded(**busy), std::optional<std::string>(Cmd("ok").Encode() + "\n"));
}

TEST_F(SockTest, ThrowingHandlerEndsOnlyItsConnection) {
  struct Case {
    std::string code;
    std::function<void()> fail;
    std::string want_error;
  };
  const Case cases[] = {
      {"runtime", [] { throw std::runtime_error("boom"); }, "boom"},
      {"alloc", [] { throw std::bad_alloc(); }, "out of memory"},
      {"thread", [] { throw std::system_error(EAGAIN, std::generic_category()); },
       "resource temporarily unavailable"},
      {"not an exception", [] { throw 7; }, "unknown exception"},
  };
  auto sock = NewSock();
  ErrorLog errors;
  sock->OnError(errors.Callback());
  sock->OnCommand([&](const Command& command) {
    for (const Case& c : cases) {
      // For a listed code the call throws, so the echo below is reached only by other commands.
      if (command.Code == c.code) c.fail();
    }
    Echo(command);
  });
  Serving serving(*sock);
  ASSERT_TRUE(serving.up());
  // Open across all the failures.
  auto bystander = sock->Dial();
  ASSERT_TRUE(bystander.ok());

  std::vector<std::string> want_errors;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    auto conn = sock->Dial();
    ASSERT_TRUE(conn.ok());
    // The command behind the failing one goes with its connection.
    ASSERT_TRUE((*conn)->Write(Cmd(c.code).Encode() + "\n" + Cmd("after").Encode() + "\n").ok());
    // Empty means that neither the failing command nor the one behind it was answered. Waiting for
    // the end here also keeps the errors in the order of the cases.
    EXPECT_EQ(ReadUntilEnded(**conn), std::optional<std::string>(""));
    want_errors.push_back("control socket: command \"" + c.code + "\": " + c.want_error);
  }
  // Compared without a wait, which relies on the error being reported before the connection ends.
  EXPECT_EQ(errors.Messages(), want_errors);

  ASSERT_TRUE((*bystander)->Write(Cmd("pid").Encode() + "\n").ok());
  EXPECT_EQ(FirstReply(*bystander), std::vector<std::string>{"pid"});
  EXPECT_TRUE(serving.Stop().ok());
}

TEST_F(SockTest, RunningOutOfDescriptorsPausesAccepting) {
  auto sock = NewSock();
  ErrorLog errors;
  sock->OnError(errors.Callback());
  sock->OnCommand(Echo);
  Serving serving(*sock);
  ASSERT_TRUE(serving.up());

  // Every free descriptor taken but one, which the client's socket takes, so
  // the server cannot accept the connection.
  int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(null_fd, 0);
  std::vector<int> fillers;
  for (int fd; (fd = ::fcntl(null_fd, F_DUPFD_CLOEXEC, 0)) >= 0;) fillers.push_back(fd);
  // Saved at once, since the calls that follow may overwrite errno.
  const int filled_errno = errno;
  ::close(fillers.back());
  // Taken off the list because its number may soon belong to the client's socket, which the loop
  // below would otherwise close.
  fillers.pop_back();
  // The connect can succeed without an accept: the kernel queues the connection at the listening
  // socket.
  auto client = sock->Dial();
  const bool reported = WaitUntil([&] {
    auto messages = errors.Messages();
    return std::find(messages.begin(), messages.end(),
                     "control socket: accept: too many open files") != messages.end();
  });
  // Freed before the first assertion, since a failed one may leave the test and would keep the
  // process out of descriptors.
  for (int fd : fillers) ::close(fd);
  ::close(null_fd);
  EXPECT_EQ(filled_errno, EMFILE);
  ASSERT_TRUE(client.ok()) << client.error().message();
  EXPECT_TRUE(reported);

  // The connection that could not be accepted was kept, not lost: with descriptors free again it
  // is served.
  ASSERT_TRUE((*client)->Write(Cmd("pid").Encode() + "\n").ok());
  EXPECT_EQ(FirstReply(*client), std::vector<std::string>{"pid"});
  EXPECT_TRUE(serving.Stop().ok());
}

}  // namespace
}  // namespace tarsk::nodes
