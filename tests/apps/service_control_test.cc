// The service commands against a stand-in node: a control socket of the test
// answering "pid" with a child process of its own, systemd played by a fake
// systemctl, and links in a temporary directory.
#include "apps/service_control.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "apps/supervisor.h"
#include "nodes/sock.h"
#include "test_support/temp_dir.h"
#include "test_support/wait.h"

namespace tarsk::apps {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;
using test_support::WaitUntil;

// The fake unit_of reports this unit for the node, and the tests expect it as the second argument
// to systemctl.
constexpr char kUnit[] = "tarsk-index.service";

// A process that stands for the node until it is killed.
pid_t Sleeper() {
  // The caller becomes the parent of this process, and Kill() relies on that, since waitpid() only
  // works on one's own children.
  const pid_t pid = ::fork();
  // The child must not return into the test code, where it would go on as a second copy of the
  // test program. _exit() also skips the exit handlers it inherited from the parent.
  if (pid == 0) {
    ::pause();
    ::_exit(0);
  }
  return pid;
}
// Ends a Sleeper() and reaps it. Without waitpid() the dead child would stay a zombie, for which
// kill(pid, 0) still succeeds, so a check for its existence would go on finding it.
void Kill(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// The node's side of the socket: answers "pid" with `pid` and, unless told
// to hang, ends that process on "stop".
class FakeNode {
 public:
  // The command handler is set before the listening thread starts, so no command can arrive
  // without one. The constructor returns only once the socket listens, so that a client can
  // connect at once.
  explicit FakeNode(const std::string& path) : sock_(nodes::Sock::AtPath(path)) {
    sock_->OnCommand([this](const nodes::Command& command) {
      if (command.Code == "pid") {
        (void)command.Reply(nodes::Command{"pid", {{"pid", pid()}}, nullptr});
      } else if (command.Code == "stop") {
        (void)command.ReplyOk();
        // Counted before the process is ended: a stop command may return as soon as the process is
        // gone, and the test then reads stops() right away.
        stops_.fetch_add(1);
        if (!hang_.load()) Kill(pid());
      }
    });
    // Started in the constructor's body rather than in the initializer list, because the handler
    // uses the mutex, the pid and the flags, which are declared after the thread.
    thread_ = std::thread([this] { (void)sock_->Listen(); });
    EXPECT_TRUE(WaitUntil([&] { return sock_->IsListening(); }));
  }
  ~FakeNode() {
    (void)sock_->Close();
    // Closing the socket ends Listen(), so the join must come after it. Destroying a thread that
    // is still joinable would terminate the test program.
    thread_.join();
  }
  pid_t pid() {
    absl::MutexLock lock(&mu_);
    return pid_;
  }
  void set_pid(pid_t pid) {
    absl::MutexLock lock(&mu_);
    pid_ = pid;
  }
  void hang() { hang_ = true; }
  int stops() const { return stops_.load(); }

 private:
  std::unique_ptr<nodes::Sock> sock_;
  std::thread thread_;
  absl::Mutex mu_;
  // Shared between the test's thread, which changes it, and the socket's handler, which reads it
  // to answer "pid" and to carry out "stop".
  pid_t pid_ ABSL_GUARDED_BY(mu_) = 0;
  std::atomic<bool> hang_{false};
  std::atomic<int> stops_{0};
};

// Joins the fake node, a client on the same socket path and the options that replace systemd. The
// tests set supervised_ and own_unit_ to choose which route a command takes, then compare its
// printed text, the node's count of stops and the recorded systemctl calls.
class ServiceControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    node_ = std::make_unique<FakeNode>(dir_.Sub("node.sock"));
    node_->set_pid(Sleeper());
    client_ = nodes::Sock::AtPath(dir_.Sub("node.sock"));
  }
  // The pid is copied before the node goes away, and the node goes first so that its handler can
  // no longer end the process at the same time. Signal 0 only asks whether the process exists: a
  // test that has ended and reaped it leaves nothing to kill here.
  void TearDown() override {
    const pid_t left = node_->pid();
    node_.reset();
    if (::kill(left, 0) == 0) Kill(left);
  }
  ServiceControlOptions Options() {
    ServiceControlOptions options;
    options.root = dir_.path();
    // Short, because the test with a hanging node waits it out in full; the value also appears in
    // the expected message as "300ms".
    options.stop_limit = absl::Milliseconds(300);
    options.wait_limit = absl::Seconds(5);
    options.bin_link = dir_.Sub("bin/tarsk-index");
    options.log_link = dir_.Sub("log/tarsk-index.log");
    options.make_link_dirs = true;
    // Two questions meet here: which unit this test process runs in, told by own_unit_, and which
    // unit runs the node, told by supervised_ for every other pid.
    options.unit_of = [this](pid_t pid) -> std::string {
      absl::MutexLock lock(&mu_);
      if (pid == ::getpid()) return own_unit_;
      return supervised_ ? kUnit : "";
    };
    // Records the arguments, then does to the node what systemd would do. The lock covers only the
    // recording and is released before the process is killed and reaped.
    options.systemctl = [this](const std::vector<std::string>& args) -> base::Error {
      {
        absl::MutexLock lock(&mu_);
        systemctl_.push_back(args);
      }
      // systemd ends the unit's node; a restart starts another.
      Kill(node_->pid());
      // The socket stays the same across a restart; only the pid it answers with changes, which is
      // how the new node shows itself.
      if (args[0] == "restart") node_->set_pid(Sleeper());
      return {};
    };
    options.installed_by_package = [](const std::string&) { return false; };
    return options;
  }
  // Runs one command on a fresh ServiceControl and returns everything it printed. The options are
  // taken by value, so each call can be given its own.
  std::string Run(void (ServiceControl::*command)(), ServiceControlOptions options) {
    std::ostringstream out;
    ServiceControl control(*client_, out, std::move(options));
    (control.*command)();
    return out.str();
  }
  std::string Stop(ServiceControlOptions options) {
    std::ostringstream out;
    ServiceControl control(*client_, out, std::move(options));
    (void)control.runStop();
    return out.str();
  }
  std::vector<std::vector<std::string>> Systemctl() {
    absl::MutexLock lock(&mu_);
    return systemctl_;
  }

  // Declared first and so destroyed last, after the client and the node whose socket path lies
  // inside it.
  TempDir dir_;
  std::unique_ptr<FakeNode> node_;
  std::unique_ptr<nodes::Sock> client_;
  absl::Mutex mu_;
  bool supervised_ ABSL_GUARDED_BY(mu_) = false;
  std::string own_unit_ ABSL_GUARDED_BY(mu_);
  std::vector<std::vector<std::string>> systemctl_ ABSL_GUARDED_BY(mu_);
};

TEST_F(ServiceControlTest, ANodeNoUnitRunsIsStoppedOverItsSocket) {
  const pid_t pid = node_->pid();
  EXPECT_EQ(Stop(Options()), "Tembrel-Index stopped ok, pid: " + std::to_string(pid) + "\n");
  EXPECT_EQ(node_->stops(), 1);
  // With supervised_ left false no unit is reported for the node, so the stop must take the socket
  // and leave systemctl alone.
  EXPECT_TRUE(Systemctl().empty());
}

// systemd would start a node its unit runs again; and a restart job of its
// own must not be replaced by a stop job of ours.
TEST_F(ServiceControlTest, ANodeItsUnitRunsIsStoppedThroughSystemdUnlessTheUnitAsks) {
  {
    absl::MutexLock lock(&mu_);
    supervised_ = true;
  }
  const pid_t first = node_->pid();
  EXPECT_EQ(Stop(Options()), "Tembrel-Index stopped ok, pid: " + std::to_string(first) + "\n");
  ASSERT_EQ(Systemctl().size(), 1u);
  EXPECT_EQ(Systemctl()[0], (std::vector<std::string>{"stop", kUnit}));
  // The process was ended by the fake systemctl, so the node must not have seen a "stop" as well.
  EXPECT_EQ(node_->stops(), 0);

  // The unit's own ExecStop: straight to the node, no job asked of systemd.
  node_->set_pid(Sleeper());
  {
    absl::MutexLock lock(&mu_);
    // From here on the command seems to run inside the unit that also runs the node.
    own_unit_ = kUnit;
  }
  const pid_t second = node_->pid();
  EXPECT_EQ(Stop(Options()), "Tembrel-Index stopped ok, pid: " + std::to_string(second) + "\n");
  // Still the one call from the first half: the second stop added none, and the node's own count
  // went from 0 to 1 instead.
  EXPECT_EQ(Systemctl().size(), 1u);
  EXPECT_EQ(node_->stops(), 1);
}

TEST_F(ServiceControlTest, ARestartOfANodeItsUnitRunsIsSystemdsRestart) {
  {
    absl::MutexLock lock(&mu_);
    supervised_ = true;
  }
  // Read before the command runs, since the fake restart replaces it with the pid of a new
  // process.
  const pid_t before = node_->pid();
  const std::string out = Run(&ServiceControl::runRestart, Options());
  ASSERT_EQ(Systemctl().size(), 1u);
  EXPECT_EQ(Systemctl()[0], (std::vector<std::string>{"restart", kUnit}));
  EXPECT_EQ(out, "Tembrel-Index stopped ok, pid: " + std::to_string(before) +
                     "\nTembrel-Index started ok, pid: " + std::to_string(node_->pid()) + "\n");
  Kill(node_->pid());
}

// A stop that did not finish is said, and a restart starts nothing after it:
// the old node still holds the root.
TEST_F(ServiceControlTest, AStopThatDoesNotFinishIsReportedAndEndsARestart) {
  // The node still answers "stop" but leaves its process running, so the command reaches its limit
  // of 300ms.
  node_->hang();
  const pid_t pid = node_->pid();
  EXPECT_EQ(Stop(Options()), "Tembrel-Index stop failed: pid " + std::to_string(pid) +
                                 " still runs after 300ms; see " + dir_.path() +
                                 "/logs/run.log\n");
  // The process from the failed stop is still alive, so the restart's own stop fails too, and no
  // "started" line may follow.
  const std::string restart = Run(&ServiceControl::runRestart, Options());
  EXPECT_EQ(restart.find("started"), std::string::npos) << restart;
  EXPECT_NE(restart.find("stop failed"), std::string::npos) << restart;
  Kill(pid);
}

TEST_F(ServiceControlTest, TheBinLinkOfAPackageOrOfAnotherRootIsLeftAlone) {
  const std::string exe = ServiceControl::exe();
  const fs::path link = dir_.Sub("bin/tarsk-index");
  fs::create_directories(link.parent_path());
  // This file has to exist: a link to it belongs to another root and is kept, while a link whose
  // target is gone is taken over.
  const std::string other = dir_.Sub("other-root/bin/tarsk-index");
  fs::create_directories(fs::path(other).parent_path());
  {
    std::ofstream(other) << "x";
  }
  struct Case {
    const char* name;
    std::string target;  // what the link points at beforehand
    bool packaged;
    std::string line;    // what start says; empty: the link is taken over
  } cases[] = {
      {"another root's executable", other, false,
       "left " + link.string() + " alone: it points at " + other +
           ", the executable of another root\n"},
      {"a package's link", other, true,
       "left " + link.string() + " alone: it belongs to an installed package\n"},
      {"a root that is gone", dir_.Sub("gone/bin/tarsk-index"), false, ""},
      {"this executable", exe, false, ""},
  };
  for (const Case& c : cases) {
    // Each case starts from its own link, as the case before may have left a different one.
    fs::remove(link);
    fs::create_symlink(c.target, link);
    ServiceControlOptions options = Options();
    options.installed_by_package = [&](const std::string& path) {
      return c.packaged && path == link.string();
    };
    std::ostringstream out;
    ServiceControl control(*client_, out, options);
    EXPECT_TRUE(control.createSymLinks().ok()) << c.name;
    EXPECT_EQ(out.str(), c.line) << c.name;
    // An expected message means the link was kept and still has its old target; no message means
    // it now leads to this executable.
    EXPECT_EQ(fs::read_symlink(link).string(), c.line.empty() ? exe : c.target) << c.name;
  }
}

// The name=systemd line decides where there is one: in the third case the x.service of the pids
// line and the bare "0::/" are both passed over. A path below the service still yields the
// service, and a session scope yields an empty string.
TEST(SupervisorTest, TheServiceUnitOfAProcessComesFromItsControlGroups) {
  struct Case {
    const char* cgroup;
    const char* unit;
  } cases[] = {
      {"0::/system.slice/tarsk-index.service\n", "tarsk-index.service"},
      {"0::/system.slice/tarsk-index.service/extra\n", "tarsk-index.service"},
      {"12:pids:/system.slice/x.service\n1:name=systemd:/system.slice/tarsk-index.service\n0::/\n",
       "tarsk-index.service"},
      {"0::/user.slice/user-1000.slice/session-3.scope\n", ""},
      {"9:name=systemd:/\n0::/\n", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ServiceUnitInCgroups(c.cgroup), c.unit) << c.cgroup;
}

}  // namespace
}  // namespace tarsk::apps
