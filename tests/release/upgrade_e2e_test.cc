// A running node upgrades itself to a release that scripts/release.sh made of
// this tree, served over HTTPS through its release information, the way an
// operator publishes one: the node is told the release host and the
// certificate to trust in its configs/upgrade.yaml.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "test_support/child_process.h"
#include "test_support/control_plane.h"
#include "test_support/http_server.h"
#include "test_support/temp_dir.h"
#include "test_support/wait.h"

namespace tarsk {
namespace {

namespace fs = std::filesystem;
using test_support::ReadFile;
using test_support::WaitUntil;

class UpgradeE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    for (const std::string& d : {root_ + "/bin", root_ + "/configs", tmp_, dir_ / "links"}) {
      fs::create_directories(d);
    }
    fs::copy_file(TARSK_INDEX_EXE, exe_);
    fs::permissions(exe_, fs::perms(0755));
    // Two nodes of the suite may run at once; the metrics port is not this test's.
    std::ofstream(root_ + "/configs/metrics.yaml") << "metrics.listen: off\n";

    std::optional<test_support::TlsFiles> tls = test_support::MakeTestCertificate(dir_.path());
    ASSERT_TRUE(tls.has_value()) << "the openssl program could not make a certificate";
    server_ = std::make_unique<test_support::HttpServer>(tls);
    ASSERT_TRUE(server_->ok());
    std::ofstream(root_ + "/configs/upgrade.yaml")
        << "upgrade.releaseHost: " << server_->Base() << "\nupgrade.caFile: " << tls->cert_file
        << "\n";
    StartControlPlane();
  }

  void TearDown() override {
    // Whichever node runs now, the old one or the upgraded one.
    if (const int64_t pid = NodePid(); pid > 0) {
      Run({"stop"}, std::chrono::seconds(70));
      ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
  }

  // Points configs/api_index.yaml at a control plane of this test.
  void StartControlPlane() {
    configs::IndexNodeConfig config;
    config.Port = test_support::FreePort();
    plane_ = std::make_unique<test_support::LocalControlPlane>(config);
    std::ofstream(root_ + "/configs/api_index.yaml")
        << "rpc.endpoints: [" << plane_->Endpoint() << "]\nnodeId: \""
        << test_support::LocalControlPlane::kNodeId << "\"\nsecret: \""
        << test_support::LocalControlPlane::kSecret << "\"\n";
  }

  // Runs a command of the root's executable to its end.
  // `tmp`: its TMPDIR, "" for the node's.
  test_support::ToolRun Run(std::vector<std::string> words,
                            std::chrono::milliseconds limit = std::chrono::seconds(30),
                            const std::string& tmp = "") {
    words.insert(words.begin(), exe_);
    const std::string base = dir_ / ("run" + std::to_string(++runs_));
    const pid_t pid = test_support::SpawnChild(
        words,
        test_support::CleanEnv({"TMPDIR=" + (tmp.empty() ? tmp_ : tmp),
                                "TARSK_LINK_PREFIX=" + (dir_ / "links")}),
        base + ".out", base + ".err");
    test_support::ToolRun run;
    run.status = test_support::WaitExit(pid, limit);
    run.out = ReadFile(base + ".out");
    run.err = ReadFile(base + ".err");
    return run;
  }

  // What the running node says of itself; an empty object when none answers.
  nlohmann::json Info() {
    const test_support::ToolRun run = Run({"info", "--json"});
    if (run.status != 0) return nlohmann::json::object();
    nlohmann::json info = nlohmann::json::parse(run.out, nullptr, false);
    return info.is_object() ? info : nlohmann::json::object();
  }
  int64_t NodePid() { return Info().value("pid", int64_t{0}); }

  // Makes a release of `exe` with scripts/release.sh; its files are in www/.
  void MakeRelease(const std::string& exe) {
    const test_support::ToolRun run = test_support::RunTool(
        {"/bin/bash", TARSK_SOURCE_DIR "/scripts/release.sh", "--exe", exe, "--host",
         server_->Base(), dir_ / "www"},
        dir_.path(), std::chrono::seconds(120));
    ASSERT_EQ(run.status, 0) << run.out << run.err;
  }

  test_support::TempDir dir_;
  const std::string root_ = dir_ / "root";
  const std::string exe_ = root_ + "/bin/tarsk-index";
  const std::string tmp_ = dir_ / "tmp";
  std::unique_ptr<test_support::HttpServer> server_;
  std::unique_ptr<test_support::LocalControlPlane> plane_;
  int runs_ = 0;
};

TEST_F(UpgradeE2ETest, ANodeUpgradesItselfThroughTheReleaseInformationAndRefusesABadArchive) {
  const std::string old_version = TARSK_VERSION, new_version = TARSK_NEXT_VERSION;
  const test_support::ToolRun start = Run({"start"});
  ASSERT_EQ(start.status, 0);
  ASSERT_NE(start.out.find("started ok"), std::string::npos)
      << start.out << ReadFile(root_ + "/logs/run.log");
  const int64_t old_pid = NodePid();
  ASSERT_GT(old_pid, 0);

  // A usage error asks, installs and restarts nothing.
  test_support::ToolRun usage = Run({"upgrade", "--url"});
  EXPECT_EQ(usage.status, 2);
  EXPECT_NE(usage.err.find("[ERROR]option '--url' needs a value; usage: tarsk-index upgrade "
                           "[--url=URL]"),
            std::string::npos)
      << usage.err << usage.out;
  EXPECT_TRUE(server_->Requests().empty());
  EXPECT_EQ(NodePid(), old_pid);

  MakeRelease(TARSK_INDEX_NEXT_EXE);
  const std::string name = "tarsk-index-" + new_version + "-linux-amd64.zip";
  const std::string versions = ReadFile(dir_ / "www/api/boot/versions");
  const std::string archive = ReadFile(dir_ / ("www/" + name));
  ASSERT_FALSE(archive.empty()) << name;
  const nlohmann::json entry = nlohmann::json::parse(versions)["data"]["versions"][0];
  EXPECT_EQ(entry["version"], new_version);
  EXPECT_EQ(entry["url"], "/" + name);
  EXPECT_EQ(ReadFile(dir_ / ("www/" + name + ".sha256")),
            entry["sha256"].get<std::string>() + "  " + name + "\n");
  server_->Route("/api/boot/versions", {.body = versions});

  // An archive that is not the one the release information names: refused,
  // and the node runs on as it was.
  std::string tampered = archive;
  tampered[tampered.size() / 2] ^= 1;
  server_->Route("/" + name, {.body = tampered});
  test_support::ToolRun upgrade = Run({"upgrade"}, std::chrono::seconds(120));
  EXPECT_EQ(upgrade.status, 0);
  EXPECT_NE(upgrade.err.find("upgrade failed: checksum mismatch: release information says sha256 '" +
                             entry["sha256"].get<std::string>() + "'"),
            std::string::npos)
      << upgrade.err << upgrade.out;
  EXPECT_EQ(NodePid(), old_pid);
  EXPECT_EQ(Info().value("version", ""), old_version);
  EXPECT_EQ(ReadFile(exe_), ReadFile(TARSK_INDEX_EXE));

  // The archive as released: installed, and the node restarted on it.
  server_->Route("/" + name, {.body = archive});
  upgrade = Run({"upgrade"}, std::chrono::seconds(120));
  EXPECT_EQ(upgrade.status, 0);
  EXPECT_NE(upgrade.err.find("finished!"), std::string::npos) << upgrade.err << upgrade.out;
  EXPECT_NE(upgrade.err.find("upgraded to " + new_version), std::string::npos) << upgrade.err;
  EXPECT_NE(upgrade.out.find("stopped ok, pid: " + std::to_string(old_pid)), std::string::npos)
      << upgrade.out;
  EXPECT_NE(upgrade.out.find("started ok"), std::string::npos)
      << upgrade.out << ReadFile(root_ + "/logs/run.log");
  const nlohmann::json info = Info();
  EXPECT_EQ(info.value("version", ""), new_version) << info.dump();
  EXPECT_NE(info.value("pid", int64_t{0}), old_pid);
  const test_support::ToolRun version = Run({"-v"});
  EXPECT_EQ(version.out.rfind("Tembrel-Index v" + new_version + " ", 0), 0u) << version.out;
  // The release asked for exactly this node's version and the node's name.
  const std::vector<test_support::HttpServer::Request> requests = server_->Requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.front().target,
            "/api/boot/versions?os=linux&arch=amd64&version=" + old_version);
  EXPECT_EQ(requests.front().headers.at("user-agent"), "Tarsk-Index/" + old_version);
  // The node's own files are untouched, and nothing is left in TMPDIR.
  EXPECT_NE(ReadFile(root_ + "/configs/api_index.yaml").find(plane_->Endpoint()),
            std::string::npos);
  EXPECT_FALSE(fs::exists(tmp_ + "/tarsk-index-tmp"));
  // The download and its directory are removed; the node's socket stays.
  for (const fs::directory_entry& e : fs::directory_iterator(tmp_)) {
    EXPECT_EQ(e.path().filename(), "tarsk-index.sock");
  }
}

// An upgrade run with another TMPDIR than the node's installs, but its
// restart would not reach the node: it names the node instead, and the node
// runs on, the old version, until restarted. Asked again, from the node's
// TMPDIR and by the new executable, the release offers nothing newer.
TEST_F(UpgradeE2ETest, AnUpgradeFromAnotherTmpdirSaysTheNodeRunsOn) {
  const std::string new_version = TARSK_NEXT_VERSION;
  ASSERT_EQ(Run({"start"}).status, 0);
  const int64_t old_pid = NodePid();
  ASSERT_GT(old_pid, 0) << ReadFile(root_ + "/logs/run.log");
  MakeRelease(TARSK_INDEX_NEXT_EXE);
  server_->Route("/api/boot/versions", {.body = ReadFile(dir_ / "www/api/boot/versions")});
  const std::string name = "tarsk-index-" + new_version + "-linux-amd64.zip";
  server_->Route("/" + name, {.body = ReadFile(dir_ / ("www/" + name))});

  const std::string other_tmp = dir_ / "other-tmp";
  fs::create_directories(other_tmp);
  test_support::ToolRun upgrade = Run({"upgrade"}, std::chrono::seconds(120), other_tmp);
  EXPECT_EQ(upgrade.status, 0);
  EXPECT_NE(upgrade.err.find("upgraded to " + new_version + "\n"), std::string::npos)
      << upgrade.err;
  EXPECT_NE(upgrade.err.find("the node of this root runs with another TMPDIR (pid " +
                             std::to_string(old_pid) + "): restart it to run the new version"),
            std::string::npos)
      << upgrade.err << upgrade.out;
  EXPECT_EQ(upgrade.err.find("restarting ..."), std::string::npos) << upgrade.err;
  EXPECT_EQ(upgrade.out, "");
  EXPECT_EQ(Run({"-v"}).out.rfind("Tembrel-Index v" + new_version + " ", 0), 0u);
  const nlohmann::json info = Info();
  EXPECT_EQ(info.value("pid", int64_t{0}), old_pid);
  EXPECT_EQ(info.value("version", ""), TARSK_VERSION);

  upgrade = Run({"upgrade"}, std::chrono::seconds(120));
  EXPECT_EQ(upgrade.status, 0);
  EXPECT_NE(upgrade.err.find("already up to date, version: " + new_version), std::string::npos)
      << upgrade.err << upgrade.out;
  EXPECT_EQ(upgrade.err.find("upgrade failed"), std::string::npos) << upgrade.err;
  EXPECT_EQ(NodePid(), old_pid);
}

}  // namespace
}  // namespace tarsk
