// Where a command process finds its node's socket, with this test process
// as the node (its root: the directory above the one that holds it).
#include "nodes/sock_locate.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <thread>

#include "base/bootstrap.h"
#include "test_support/temp_dir.h"
#include "test_support/wait.h"

namespace tarsk::nodes {
namespace {

using test_support::TempDir;

class SockLocateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tmpdir = getenv("TMPDIR");
    if (tmpdir != nullptr) saved_ = tmpdir;
    had_ = tmpdir != nullptr;
  }
  void TearDown() override {
    if (had_) {
      setenv("TMPDIR", saved_.c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
  }
  // A node of this process listening in `dir`.
  void Listen(const std::string& dir) {
    node_ = Sock::AtPath(dir + "/tarsk-locate.sock");
    thread_ = std::thread([this] { (void)node_->Listen(); });
    ASSERT_TRUE(test_support::WaitUntil([&] { return node_->IsListening(); }));
  }
  void Stop() {
    if (node_) (void)node_->Close();
    if (thread_.joinable()) thread_.join();
  }
  ~SockLocateTest() override { Stop(); }

  TempDir usual_, runtime_;
  std::unique_ptr<Sock> node_;
  std::thread thread_;
  std::string saved_;
  bool had_ = false;
};

TEST_F(SockLocateTest, WithoutTmpdirTheServiceRuntimeDirectoryServesItsOwnRootOnly) {
  const std::string root = *base::bootstrap::RootOfExecutable(*base::bootstrap::ExecutablePath());
  Listen(runtime_.path());
  struct Case {
    const char* name;
    const char* tmpdir;  // nullptr: unset
    std::string root;
    bool found;
  } cases[] = {
      {"TMPDIR unset, the node of this root", nullptr, root, true},
      {"TMPDIR empty, the node of this root", "", root, true},
      {"TMPDIR set: the operator means it", "/nonexistent-dir", root, false},
      {"a node of another root", nullptr, "/another/root", false},
  };
  for (const Case& c : cases) {
    if (c.tmpdir == nullptr) {
      unsetenv("TMPDIR");
    } else {
      setenv("TMPDIR", c.tmpdir, 1);
    }
    std::unique_ptr<Sock> sock = CommandSock("tarsk-locate", c.root, runtime_.path());
    EXPECT_EQ(sock->Path() == runtime_.path() + "/tarsk-locate.sock", c.found) << c.name;
  }
  // A node listening where TMPDIR says is the one taken.
  setenv("TMPDIR", runtime_.path().c_str(), 1);
  EXPECT_EQ(CommandSock("tarsk-locate", root, usual_.path())->Path(),
            runtime_.path() + "/tarsk-locate.sock");
}

}  // namespace
}  // namespace tarsk::nodes
