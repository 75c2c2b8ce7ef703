/*
 * Runs the node's command handler and its listener inside the test process, over a socket in a
 * temporary directory, and checks the replies a client gets. One fixture starts the listening
 * thread itself and covers the diagnostic commands, an unknown code and the stop command; the
 * other goes through ListenSock, whose listener ends on the quit event. Because client and node
 * share one process, the expected pid and path are the test's own, and Shutdown is given a
 * function that records the exit status instead of ending the process.
 */
#include "nodes/node_commands.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "absl/synchronization/notification.h"
#include "consts/consts.h"
#include "events/events.h"
#include "goman/goman.h"
#include "nodes/node.h"
#include "test_support/console.h"
#include "test_support/temp_dir.h"
#include "test_support/wait.h"
#include "trackers/trackers.h"

namespace tarsk::nodes {
namespace {

namespace fs = std::filesystem;
using base::Error;
using Json = nlohmann::json;
using test_support::TempDir;
using test_support::WaitUntil;

Command Cmd(std::string code) { return Command{std::move(code), nullptr, nullptr}; }

// A node-like endpoint in a temporary directory, answering with the node's handler.
class NodeCommandsTest : public ::testing::Test {
 protected:
  // Call at most once per test: assigning to a std::thread that is still joinable terminates the
  // process. The handler is set before the thread starts, and the wait keeps a test from sending
  // before the socket listens.
  void Serve(NodeCommandOptions options = {}) {
    sock_->OnCommand(NodeCommandHandler(std::move(options)));
    listener_ = std::thread([this] { (void)sock_->Listen(); });  // ends at TearDown
    ASSERT_TRUE(WaitUntil([&] { return sock_->IsListening(); }));
  }
  void TearDown() override {
    (void)sock_->Close();  // only asks the listener to stop
    // The thread uses sock_ through `this`, so it has to end before the members are destroyed.
    if (listener_.joinable()) listener_.join();
  }

  // Declared before sock_, whose initializer needs the directory; destruction runs the other way,
  // so the socket goes before its directory.
  TempDir dir_;
  std::unique_ptr<Sock> sock_ = Sock::AtPath(dir_ / "node.sock");
  std::thread listener_;
};

TEST_F(NodeCommandsTest, AnswersDiagnostics) {
  // The handler runs in this process and reads the same shared manager, so the single value added
  // here comes back under its label as 4.0.
  trackers::SharedManager().Add("node-commands-test", 4.0);
  Serve();
  struct Case {
    std::string code;
    std::string reply_code;
    std::function<void(const Json&)> check;
  };
  const Case cases[] = {
      {"pid", "pid",
       [](const Json& p) {
         ASSERT_TRUE(p["pid"].is_number_integer());
         EXPECT_EQ(p["pid"], ::getpid());
       }},
      {"info", "info",
       [](const Json& p) {
         EXPECT_EQ(p["pid"], ::getpid());
         EXPECT_EQ(p["version"], "1.0.1");
         EXPECT_EQ(p["path"], fs::read_symlink("/proc/self/exe").string());
       }},
      {"gc", "",
       [](const Json& p) {
         EXPECT_EQ(p["pauseMS"], 0.0);
         ASSERT_TRUE(p["costMS"].is_number_float());
         EXPECT_GE(p["costMS"].get<double>(), 0.0);
       }},
      {"trackers", "", [](const Json& p) { EXPECT_EQ(p["labels"]["node-commands-test"], 4.0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    auto reply = sock_->Send(Cmd(c.code));
    ASSERT_TRUE(reply.ok()) << reply.error().message();
    EXPECT_EQ(reply->Code, c.reply_code);
    // The checks index into Params by key, which needs a JSON object.
    ASSERT_TRUE(reply->Params.is_object());
    c.check(reply->Params);
  }
}

TEST_F(NodeCommandsTest, GomanGroupsTasksByCallSite) {
  Serve();
  goman::StopSignal stop;
  std::vector<std::thread> tasks;
  // Both tasks start from the same source line, so they share one call site. The position built
  // after the loop finds that line as __LINE__ - 2: keep the distance between the two unchanged,
  // or the test looks for the wrong place.
  for (int i = 0; i < 2; ++i) {
    tasks.push_back(goman::Spawn([&] { stop.WaitFor(absl::Seconds(30)); }));
  }
  const std::string pos = std::string(__FILE__) + "#" + std::to_string(__LINE__ - 2);
  ASSERT_TRUE(WaitUntil([&] {
    int listed = 0;
    for (const auto& task : goman::List()) {
      // The comparison binds tighter than +=, so each matching task adds 1.
      listed += task.File + "#" + std::to_string(task.Line) == pos;
    }
    return listed == 2;
  }));

  auto reply = sock_->Send(Cmd("goman"));
  // The tasks are stopped and joined before the reply is checked, because a failed ASSERT returns
  // at once and destroying joinable threads would terminate the process.
  stop.Stop();
  for (auto& task : tasks) task.join();
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  EXPECT_EQ(reply->Code, "");
  const Json& params = reply->Params;
  ASSERT_TRUE(params["total"].is_number_integer());
  // Both tasks, the listener and this test's thread are alive at least.
  EXPECT_GE(params["total"].get<int>(), 4);
  const Json& result = params["result"];
  ASSERT_TRUE(result.is_array());
  bool found = false;
  for (size_t i = 0; i < result.size(); ++i) {
    // Groups come with the highest count first; equal counts may stand in either order.
    if (i > 0) EXPECT_GE(result[i - 1]["count"], result[i]["count"]);
    if (result[i]["pos"] == pos) {
      found = true;
      EXPECT_EQ(result[i]["count"], 2);
    }
  }
  EXPECT_TRUE(found) << result.dump();
}

TEST_F(NodeCommandsTest, UnknownCodeGetsNoReply) {
  Serve();
  // Codes are case-sensitive: "pid" is answered, "PID" is not, so the client runs into its 200 ms
  // timeout.
  auto reply = sock_->SendTimeout(Cmd("PID"), absl::Milliseconds(200));
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().message(), "waiting for reply timeout");
}

// What happened, in order; shared so that a callback left on the event bus
// after the test stays harmless.
class Steps {
 public:
  void Add(std::string step) {
    std::lock_guard<std::mutex> lock(mu_);
    steps_.push_back(std::move(step));
  }
  // Returns a copy made under the lock, so the caller can compare it while other threads still add
  // steps.
  std::vector<std::string> Get() {
    std::lock_guard<std::mutex> lock(mu_);
    return steps_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> steps_;
};

TEST_F(NodeCommandsTest, StopRepliesThenRaisesQuitThenExits) {
  auto steps = std::make_shared<Steps>();
  events::OnKey(events::kQuit, std::nullopt, [steps] { steps->Add("quit"); });
  Shutdown shutdown([steps](int status) { steps->Add("exit " + std::to_string(status)); });
  NodeCommandOptions options;
  options.stop_delay = absl::Milliseconds(1);
  options.shutdown = &shutdown;
  Serve(options);

  auto reply = sock_->SendTimeout(Cmd("stop"), absl::Seconds(10));
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  EXPECT_EQ(reply->Code, "ok");
  EXPECT_TRUE(reply->Params.is_null());
  // The reply arrives before the shutdown has run, so the test waits for both steps before it
  // checks their order.
  ASSERT_TRUE(WaitUntil([&] { return steps->Get().size() == 2; }));
  EXPECT_EQ(steps->Get(), (std::vector<std::string>{"quit", "exit 0"}));
}

TEST_F(NodeCommandsTest, TheNodeEndsOnceWhateverAsks) {
  // Two stop commands and a signal: the shutdown callbacks (which rewrite
  // the registry cache and close the stores) run once, and one exit follows.
  auto steps = std::make_shared<Steps>();
  events::OnKey(events::kQuit, std::nullopt, [steps] { steps->Add("quit"); });
  events::OnKey(events::kTerminated, std::nullopt, [steps] { steps->Add("terminated"); });
  absl::Notification exited;
  Shutdown shutdown([&, steps](int status) {
    steps->Add("exit " + std::to_string(status));
    // Comes after the step is recorded, so the waiting test sees it. A Notification may be
    // notified only once, so this also relies on a single exit.
    exited.Notify();
  });
  NodeCommandOptions options;
  // Longer than the 1 ms passed to Run below, so the three requests can overlap. Which one wins is
  // left open: the first step may be "quit" or "terminated", and only the count and the final
  // "exit 0" are checked.
  options.stop_delay = absl::Milliseconds(50);
  options.shutdown = &shutdown;
  Serve(options);

  std::vector<std::thread> askers;
  for (int i = 0; i < 2; ++i) {
    askers.emplace_back([&] { EXPECT_TRUE(sock_->SendTimeout(Cmd("stop"), absl::Seconds(10)).ok()); });
  }
  askers.emplace_back([&] {
    shutdown.Run(events::kTerminated, absl::Milliseconds(1), absl::ZeroDuration());
  });
  for (auto& t : askers) t.join();
  ASSERT_TRUE(exited.WaitForNotificationWithTimeout(absl::Seconds(10)));
  std::vector<std::string> got = steps->Get();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1], "exit 0");
  // Once the node has ended, a further request returns false and adds no step.
  EXPECT_FALSE(shutdown.Run(events::kQuit, absl::ZeroDuration(), absl::ZeroDuration()));
  EXPECT_EQ(steps->Get().size(), 2u);
}

TEST(LiveThreadCountTest, CountsThreadsOfThisProcess) {
  goman::StopSignal stop;
  std::thread extra([&] { stop.WaitFor(absl::Seconds(30)); });
  // At least this thread and `extra`. EXPECT rather than ASSERT, so that the stop and join below
  // run even on failure.
  EXPECT_GE(LiveThreadCount(), 2);
  stop.Stop();
  extra.join();
}

// ListenSock starts its listener only in the node process.
class ListenSockTest : public ::testing::Test {
 protected:
  // A process-wide flag, so TearDown sets it back to false for the tests that follow.
  void SetUp() override { consts::IsMain = true; }
  void TearDown() override { consts::IsMain = false; }

  std::shared_ptr<Sock> NewSock() {
    return std::shared_ptr<Sock>(Sock::AtPath(dir_ / "node.sock"));
  }
  // Raises "quit" and waits until the listener task has let go of `sock`.
  bool QuitAndRelease(const std::shared_ptr<Sock>& sock) {
    events::Notify(events::kQuit);
    // A count of 1 means that only the caller's pointer is left, so the caller must hold no other
    // copy.
    return WaitUntil([&] { return sock.use_count() == 1; });
  }

  TempDir dir_;
  // Only its address is passed to ListenSock; the value is never read here.
  int owner_ = 0;
};

TEST_F(ListenSockTest, ServesUntilQuitAndRefusesASecondNode) {
  test_support::ConsoleCapture console(dir_);
  auto node = NewSock();
  ASSERT_TRUE(ListenSock(node, &owner_, NodeCommandHandler()).ok());
  ASSERT_TRUE(WaitUntil([&] { return node->IsListening(); }));

  auto second = NewSock();
  // Both nodes live in this process, so the pid reported for the first one is the test's own.
  EXPECT_EQ(ListenSock(second, &owner_, NodeCommandHandler()).message(),
            "error: the process is already running, pid: " + std::to_string(::getpid()));

  ASSERT_TRUE(QuitAndRelease(node));
  EXPECT_FALSE(fs::exists(node->Path()));
  EXPECT_NE(console.Text().find("[NODE]quit unix sock"), std::string::npos) << console.Text();
}

TEST_F(ListenSockTest, RefusesWithoutPidWhenTheOtherNodeDoesNotTell) {
  auto other = NewSock();
  // Closes the connection without replying, so ListenSock learns that something listens but gets
  // no pid to put in its message.
  other->OnCommand([](const Command& c) { c.conn->Close(); });
  std::thread listener([&] { (void)other->Listen(); });  // ends at Close below
  ASSERT_TRUE(WaitUntil([&] { return other->IsListening(); }));

  EXPECT_EQ(ListenSock(NewSock(), &owner_, NodeCommandHandler()).message(),
            "error: the process is already running");
  (void)other->Close();  // only asks the listener to stop
  listener.join();
}

TEST_F(ListenSockTest, LogsListenFailure) {
  test_support::ConsoleCapture console(dir_);
  auto node = NewSock();
  // Nothing answers at a directory, but nothing can be bound there either.
  ASSERT_TRUE(fs::create_directory(node->Path()));
  // Succeeds although the bind will fail: the listener task meets that error later and only logs
  // it. Waiting for the task to release `node` makes sure the log line is there to read.
  ASSERT_TRUE(ListenSock(node, &owner_, NodeCommandHandler()).ok());
  EXPECT_TRUE(WaitUntil([&] { return node.use_count() == 1; }));
  EXPECT_NE(
      console.Text().find("[NODE]listen unix " + node->Path() + ": bind: address already in use"),
      std::string::npos)
      << console.Text();
}

}  // namespace
}  // namespace tarsk::nodes
