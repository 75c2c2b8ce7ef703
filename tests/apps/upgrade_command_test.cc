#include "apps/upgrade_command.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <filesystem>
#include <sstream>

#include "apps/entry.h"
#include "base/bootstrap.h"
#include "consts/consts.h"
#include "exec/exec.h"
#include "fsutils/locker.h"
#include "test_support/console.h"
#include "test_support/http_server.h"
#include "test_support/temp_dir.h"
#include "test_support/zip_writer.h"

namespace tarsk::apps {
namespace {

namespace fs = std::filesystem;
using test_support::ReadFile;
using test_support::TempDir;
using test_support::WriteFile;

std::string Sha256Hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) {
    static constexpr char kHex[] = "0123456789abcdef";
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0xf];
  }
  return hex;
}

// The console lines without their time prefix ("Y/m/d H:i:s ").
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line.substr(20));
  return lines;
}

TEST(UpgradeCommandTest, ParsesTheUrlOption) {
  const struct {
    std::vector<std::string> args;
    std::string want_url;
    std::string want_error;
  } cases[] = {
      {{}, "", ""},
      {{"--url=https://h/a.zip"}, "https://h/a.zip", ""},
      {{"-url=https://h/a.zip"}, "https://h/a.zip", ""},
      {{"--url", "https://h/a.zip"}, "https://h/a.zip", ""},
      {{"-url", "https://h/a.zip"}, "https://h/a.zip", ""},
      {{"--url"}, "", "option '--url' needs a value"},
      {{"--url="}, "", "option '--url' needs a value"},
      {{"--url", "--bogus"}, "", "option '--url' needs a value"},
      {{"--url=https://h/a.zip", "--bogus"}, "", "unknown option '--bogus'"},
      {{"now"}, "", "unexpected 'now'"},
      {{"--url=https://h/a.zip", "https://h/b.zip"}, "", "unexpected 'https://h/b.zip'"},
      {{"--url=https://h/a.zip", "-url", "https://h/b.zip"}, "", "option '--url' is given twice"},
  };
  for (const auto& c : cases) {
    UpgradeArgs parsed = ParseUpgradeArgs(c.args);
    const std::string name = c.args.empty() ? "(none)" : c.args.back();
    EXPECT_EQ(parsed.error, c.want_error) << name;
    if (c.want_error.empty()) EXPECT_EQ(parsed.url, c.want_url) << name;
  }
}

// A usage error ends the command with the complaint and the usage: no
// release information, no download, no restart, and exit status 2, as the
// command line's other usage errors. An address that is missing must not
// turn into "ask the default host", nor a stray word be dropped.
TEST(UpgradeCommandTest, UsageErrorsStopBeforeAnything) {
  const struct {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"--url"}, "[ERROR]option '--url' needs a value; usage: tarsk-index upgrade [--url=URL]"},
      {{"--url=URL", "now"}, "[ERROR]unexpected 'now'; usage: tarsk-index upgrade [--url=URL]"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    test_support::HttpServer server;
    ASSERT_TRUE(server.ok());
    std::vector<std::string> args = c.args;
    for (std::string& arg : args) {
      if (arg == "--url=URL") arg = "--url=" + server.Url("/dl/r.zip");
    }
    UpgradeCommandEnv env;
    env.settings.release_host = server.Base();
    env.settings.temp_dir = dir.path();
    env.settings.install = true;
    const std::string root = dir / "root";
    env.settings.executable_path = [&]() -> base::Result<std::string> {
      return root + "/bin/tarsk-index";
    };
    int restarts = 0;
    env.restart = [&restarts] { ++restarts; };

    test_support::ConsoleCapture console(dir);
    const int status = RunUpgradeCommand(args, std::move(env));
    EXPECT_EQ(Lines(console.Text()), std::vector<std::string>{c.want}) << c.args[0];
    EXPECT_EQ(status, 2) << c.args[0];
    EXPECT_TRUE(server.Requests().empty()) << c.args[0];
    EXPECT_EQ(restarts, 0) << c.args[0];
  }
}

TEST(UpgradeCommandTest, ProgressLinesPerTick) {
  struct Tick {
    bool downloading;
    float progress;
  };
  const struct {
    std::string name;
    std::vector<Tick> ticks;
    std::vector<std::string> want;
  } cases[] = {
      {"ended before the first tick", {{false, 0.5f}}, {}},
      {"length unknown", {{true, -1}, {true, -1}, {false, -1}}, {"start downloading v1.0.2 ..."}},
      {"zero and one on every tick",
       {{true, 0}, {true, 0}, {true, 1}, {true, 1}, {false, 1}},
       {"start downloading v1.0.2 ...", "0.00%", "0.00%", "100.00%", "100.00%"}},
      {"steps of a tenth",
       {{true, -1}, {true, 0.05f}, {true, 0.1f}, {true, 0.15f}, {true, 0.25f}, {true, 0.5f}},
       {"start downloading v1.0.2 ...", "10.00%", "25.00%", "50.00%"}},
      {"nothing after the end",
       {{true, 0}, {false, 0}, {true, 0}},
       {"start downloading v1.0.2 ...", "0.00%"}},
  };
  for (const auto& c : cases) {
    UpgradeProgress progress;
    std::vector<std::string> lines;
    for (const Tick& t : c.ticks) {
      if (!progress.Tick(t.downloading, "1.0.2", t.progress, &lines)) break;
    }
    EXPECT_EQ(lines, c.want) << c.name;
  }
}

// A whole upgrade into a temporary installation: release information, a
// checked download, unpacking over an extraction directory left behind by an
// earlier failure, the copy over the installation and the restart.
TEST(UpgradeCommandTest, FullUpgradeReplacesTheExecutableAndRestarts) {
  for (bool builtin : {true, false}) {
    if (!builtin && !exec::LookPath("unzip").ok()) continue;
    TempDir dir;
    test_support::HttpServer server;
    ASSERT_TRUE(server.ok());
    const std::string tmp = dir / "tmp";
    const std::string root = dir / "root";
    fs::create_directories(root + "/bin");
    fs::create_directories(root + "/configs");
    WriteFile(root + "/bin/tarsk-index", "v1.0.1");
    fs::permissions(root + "/bin/tarsk-index", fs::perms::owner_all | fs::perms::group_read);
    WriteFile(root + "/configs/api_index.yaml", "nodeId: keep");
    fs::create_directories(tmp + "/tarsk-index-tmp/tarsk-index");
    WriteFile(tmp + "/tarsk-index-tmp/tarsk-index/stale.txt", "from a failed upgrade");

    using namespace test_support;  // NOLINT: the archive builders
    ASSERT_TRUE(WriteZip(
        dir / "release.zip",
        {ZipDir("tarsk-index/"), ZipDir("tarsk-index/bin/"),
         ZipFile("tarsk-index/bin/tarsk-index", "v1.0.2", 0755), ZipDir("tarsk-index/scripts/"),
         ZipFile("tarsk-index/scripts/tarsk-index", "init script", 0755)}));
    const std::string archive = ReadFile(dir / "release.zip");
    server.Route("/dl/tarsk-index-v1.0.2.zip", {.body = archive});
    server.Route("/api/boot/versions",
                 {.body = R"({"code":200,"data":{"host":")" + server.Base() +
                          R"(","versions":[{"code":"index","version":"1.0.2",)"
                          R"("url":"/dl/tarsk-index-v1.0.2.zip","sha256":")" +
                          Sha256Hex(archive) + R"("}]}})"});

    UpgradeCommandEnv env;
    env.settings.release_host = server.Base();
    env.settings.temp_dir = tmp;
    env.settings.install = true;
    env.settings.executable_path = [&]() -> base::Result<std::string> {
      return root + "/bin/tarsk-index";
    };
    env.settings.look_path = [builtin](std::string_view name) -> base::Result<std::string> {
      if (builtin && name == "unzip") return base::Error::New("not found");
      return exec::LookPath(name);
    };
    int restarts = 0;
    env.restart = [&restarts] { ++restarts; };

    ConsoleCapture console(dir);
    RunUpgradeCommand({}, std::move(env));

    const std::vector<std::string> lines = Lines(console.Text());
    EXPECT_EQ(lines.front(), "checking latest version ...") << builtin;
    EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()),
              (std::vector<std::string>{"finished!", "upgraded to 1.0.2", "restarting ..."}))
        << builtin << "\n"
        << console.Text();
    EXPECT_EQ(restarts, 1) << builtin;
    EXPECT_EQ(ReadFile(root + "/bin/tarsk-index"), "v1.0.2") << builtin;
    EXPECT_EQ(ReadFile(root + "/scripts/tarsk-index"), "init script") << builtin;
    // A new file takes its mode from the archive.
    EXPECT_NE(fs::status(root + "/scripts/tarsk-index").permissions() & fs::perms::owner_exec,
              fs::perms::none)
        << builtin;
    EXPECT_EQ(ReadFile(root + "/configs/api_index.yaml"), "nodeId: keep") << builtin;
    EXPECT_FALSE(fs::exists(root + "/stale.txt")) << builtin;
    EXPECT_TRUE(fs::is_empty(tmp)) << builtin;
  }
}

// What the command says it did, in each way an upgrade can end well: the
// version it installed (the release's, or for an address given with --url
// what the installed executable says of itself), that there was nothing
// newer, or that the node to restart runs with another TMPDIR than this
// command's, so that "restarting ..." would not reach it.
TEST(UpgradeCommandTest, SaysWhatItInstalledAndWhatItLeft) {
  const std::string talking_exe = "#!/bin/sh\necho '" + std::string(consts::kProduct) +
                                  " v1.0.2 (build: test linux amd64)'\n";
  const struct Case {
    std::string name;
    std::string versions;  // the release information's "versions"; "" : --url
    std::string exe;  // the archive's executable; "" : one that tells its version
    int64_t node_elsewhere = 0;
    std::vector<std::string> want;  // the last lines; "URL" is the archive's address
    int want_restarts = 1;
  } cases[] = {
      {.name = "release information",
       .versions = R"([{"code":"index","version":"1.0.2","url":"/dl/r.zip"}])",
       .exe = "not a program",
       .want = {"finished!", "upgraded to 1.0.2", "restarting ..."}},
      {.name = "address given",
       .want = {"finished!", "upgraded to 1.0.2", "restarting ..."}},
      {.name = "address given, the executable says nothing",
       .exe = "not a program",
       .want = {"finished!", "upgraded from 'URL'", "restarting ..."}},
      {.name = "node with another TMPDIR",
       .node_elsewhere = 4242,
       .want = {"finished!", "upgraded to 1.0.2",
                "the node of this root runs with another TMPDIR (pid 4242): restart it to run "
                "the new version"},
       .want_restarts = 0},
      {.name = "nothing newer",
       .versions = R"([{"code":"index","version":"1.0.1","url":"/dl/r.zip"},)"
                   R"({"code":"edge","version":"9.0","url":"/dl/e.zip"}])",
       .want = {"checking latest version ...", "already up to date, version: 1.0.1"},
       .want_restarts = 0},
      {.name = "nothing at all", .versions = "[]",
       .want = {"checking latest version ...", "already up to date, version: 1.0.1"},
       .want_restarts = 0},
      // A newer release the service cannot say where to fetch is a failure.
      {.name = "newer without an address",
       .versions = R"([{"code":"index","version":"1.0.2"}])",
       .want = {"checking latest version ...", "upgrade failed: no latest version to download"},
       .want_restarts = 0},
  };
  for (const Case& c : cases) {
    TempDir dir;
    test_support::HttpServer server;
    ASSERT_TRUE(server.ok());
    const std::string root = dir / "root";
    fs::create_directories(root + "/bin");
    WriteFile(root + "/bin/tarsk-index", "old");
    // The new file takes the mode of the one it replaces.
    fs::permissions(root + "/bin/tarsk-index", fs::perms(0755));
    using namespace test_support;  // NOLINT: the archive builders
    ASSERT_TRUE(WriteZip(dir / "release.zip",
                         {ZipDir("tarsk-index/"), ZipDir("tarsk-index/bin/"),
                          ZipFile("tarsk-index/bin/tarsk-index",
                                  c.exe.empty() ? talking_exe : c.exe, 0755)}));
    const std::string url = server.Url("/dl/r.zip");
    server.Route("/dl/r.zip", {.body = ReadFile(dir / "release.zip")});
    if (!c.versions.empty()) {
      server.Route("/api/boot/versions", {.body = R"({"code":200,"data":{"host":")" +
                                                  server.Base() + R"(","versions":)" +
                                                  c.versions + "}}"});
    }

    UpgradeCommandEnv env;
    env.settings.release_host = server.Base();
    env.settings.temp_dir = dir / "tmp";
    fs::create_directories(dir / "tmp");
    env.settings.install = true;
    env.settings.executable_path = [&]() -> base::Result<std::string> {
      return root + "/bin/tarsk-index";
    };
    std::vector<std::string> asked;
    env.node_elsewhere = [&](const std::string& of_root) {
      asked.push_back(of_root);
      return c.node_elsewhere;
    };
    int restarts = 0;
    env.restart = [&restarts] { ++restarts; };

    ConsoleCapture console(dir);
    const std::vector<std::string> args =
        c.versions.empty() ? std::vector<std::string>{"--url", url} : std::vector<std::string>{};
    EXPECT_EQ(RunUpgradeCommand(args, std::move(env)), 0) << c.name;

    std::vector<std::string> want = c.want;
    for (std::string& line : want) {
      if (const size_t at = line.find("URL"); at != std::string::npos) line.replace(at, 3, url);
    }
    const std::vector<std::string> lines = Lines(console.Text());
    ASSERT_GE(lines.size(), want.size()) << c.name << "\n" << console.Text();
    EXPECT_EQ(std::vector<std::string>(lines.end() - want.size(), lines.end()), want)
        << c.name << "\n" << console.Text();
    EXPECT_EQ(restarts, c.want_restarts) << c.name;
    if (c.want.front() == "finished!") {
      EXPECT_EQ(asked, std::vector<std::string>{root}) << c.name;
    }
  }
}

// A node of the root is found by the lock it holds on the root, whatever its
// TMPDIR; it runs "elsewhere" when the control socket in this process's
// TMPDIR does not answer with its pid. This process stands in for the node.
TEST(UpgradeCommandTest, FindsANodeOfTheRootThatTheSocketDoesNotReach) {
  TempDir dir;
  const std::string root = dir / "root";
  fs::create_directories(root);
  fs::create_directories(dir / "tmp");
  const char* saved = std::getenv("TMPDIR");
  const std::string saved_tmpdir = saved != nullptr ? saved : "";
  ::setenv("TMPDIR", (dir / "tmp").c_str(), 1);  // no socket there

  EXPECT_EQ(NodeOfRootElsewhere(root), 0);
  {
    base::Result<std::unique_ptr<fsutils::DirLock>> lock = fsutils::DirLock::TryLock(root);
    ASSERT_TRUE(lock.ok() && *lock != nullptr);
    EXPECT_EQ(NodeOfRootElsewhere(root), ::getpid());
  }
  EXPECT_EQ(NodeOfRootElsewhere(root), 0);
  if (saved != nullptr) {
    ::setenv("TMPDIR", saved_tmpdir.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

// What ends the command before it asks anything: an executable the package
// manager installed, and a settings file it cannot use. Nothing is requested
// and nothing restarted.
TEST(UpgradeCommandTest, RefusesAPackagedInstallAndUnusableSettings) {
  const struct {
    std::string name;
    bool packaged;
    std::string upgrade_yaml;
    std::string want;  // the one line printed, after the root's path
  } cases[] = {
      {"installed by a package", true, "",
       "upgrade refused: ROOT/bin/tarsk-index belongs to an installed Debian package; upgrade "
       "the package instead (apt install ./tarsk-index_<version>_amd64.deb)"},
      {"a host that is not https", false, "upgrade.releaseHost: http://127.0.0.1:1\n",
       "upgrade failed: ROOT/configs/upgrade.yaml: invalid 'upgrade.releaseHost': expected "
       "https://HOST[:PORT], got 'http://127.0.0.1:1'"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    test_support::HttpServer server;
    ASSERT_TRUE(server.ok());
    const std::string root = dir / "root";
    fs::create_directories(root + "/configs");
    if (!c.upgrade_yaml.empty()) WriteFile(root + "/configs/upgrade.yaml", c.upgrade_yaml);

    UpgradeCommandEnv env;
    env.settings.release_host = server.Base();
    env.settings.executable_path = [&]() -> base::Result<std::string> {
      return root + "/bin/tarsk-index";
    };
    env.configs_dir = root + "/configs";
    std::vector<std::string> asked;
    env.installed_by_package = [&](const std::string& exe) {
      asked.push_back(exe);
      return c.packaged;
    };
    int restarts = 0;
    env.restart = [&restarts] { ++restarts; };

    test_support::ConsoleCapture console(dir);
    RunUpgradeCommand({}, std::move(env));

    std::string want = c.want;
    for (size_t at = want.find("ROOT"); at != std::string::npos; at = want.find("ROOT")) {
      want.replace(at, 4, root);
    }
    EXPECT_EQ(Lines(console.Text()), std::vector<std::string>{want}) << c.name;
    EXPECT_EQ(asked, std::vector<std::string>{root + "/bin/tarsk-index"}) << c.name;
    EXPECT_TRUE(server.Requests().empty()) << c.name;
    EXPECT_EQ(restarts, 0) << c.name;
  }
}

// Through the dispatcher: the words after "upgrade" reach the command, and a
// failed upgrade restarts nothing (a restart would print to `out`).
TEST(UpgradeCommandTest, FailedUpgradeThroughTheDispatcherDoesNotRestart) {
  TempDir dir;
  test_support::HttpServer server;
  ASSERT_TRUE(server.ok());
  std::ostringstream out;
  utils::ServiceEnv no_service;
  AppCmd app = NewMainAppCmd(out, no_service);

  // The command reads the root's configs/upgrade.yaml: this test's, not the build's.
  const std::string root_before = base::bootstrap::Root();
  base::bootstrap::SetRootForTesting(dir.path());
  fs::create_directories(dir / "configs");

  test_support::ConsoleCapture console(dir);
  const std::string url = server.Url("/dl/missing.zip");
  app.Run({"tarsk-index", "upgrade", "--url", url}, nullptr);
  base::bootstrap::SetRootForTesting(root_before);

  EXPECT_EQ(Lines(console.Text()),
            (std::vector<std::string>{
                "checking latest version ...",
                "upgrade failed: download failed: " + url + ": invalid response code '404'"}));
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(server.Hits("/api/boot/versions"), 0u);
  EXPECT_TRUE(fs::exists(dir / "configs/upgrade.yaml"));
}

}  // namespace
}  // namespace tarsk::apps
