// The Debian package scripts/package.sh makes of this build: its control
// fields, its files and lintian's verdict; and, where the machine runs the
// suite as root with dpkg, a real install, remove and purge.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "exec/exec.h"
#include "test_support/child_process.h"
#include "test_support/temp_dir.h"
#include "test_support/wait.h"
#include "utils/service.h"

namespace tarsk {
namespace {

namespace fs = std::filesystem;
using test_support::ReadFile;
using test_support::TempDir;

constexpr char kPackage[] = "tarsk-index";
constexpr char kRoot[] = "/opt/tarsk-index";
// dpkg and its maintainer scripts look for programs in the system's places.
constexpr char kSystemPath[] = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// Runs `argv` (argv[0] looked up along PATH) to its end with `env`
// ("NAME=value" entries added to a clean environment); standard output and
// error are captured under `dir`.
test_support::ToolRun Exec(const std::vector<std::string>& argv, const TempDir& dir,
                          std::vector<std::string> env = {},
                          std::chrono::milliseconds limit = std::chrono::seconds(120)) {
  static int runs = 0;
  const std::string base = dir / ("run" + std::to_string(++runs));
  env.push_back(kSystemPath);
  env.push_back("TMPDIR=" + dir.path());
  std::vector<std::string> clean;
  for (const std::string& var : test_support::CleanEnv(env)) {
    if (!var.starts_with("PATH=") || var == kSystemPath) clean.push_back(var);
  }
  std::vector<std::string> args = argv;
  if (base::Result<std::string> path = exec::LookPath(args[0]); path.ok()) args[0] = *path;
  const pid_t pid = test_support::SpawnChild(args, clean, base + ".out", base + ".err");
  test_support::ToolRun run;
  run.status = test_support::WaitExit(pid, limit);
  run.out = ReadFile(base + ".out");
  run.err = ReadFile(base + ".err");
  return run;
}

std::string Show(const test_support::ToolRun& run) {
  return "status " + (run.status ? std::to_string(*run.status) : "none") + "\n" + run.out +
         run.err;
}

// Makes the package of this build into `dir`/`out`; its path, or "" on failure.
std::string MakePackage(const TempDir& dir, const std::string& out = "out") {
  const test_support::ToolRun run =
      Exec({"/bin/bash", TARSK_SOURCE_DIR "/scripts/package.sh", "--build-dir", TARSK_BUILD_DIR,
           dir / out},
          dir);
  const std::string deb = dir / (out + "/tarsk-index_" TARSK_VERSION "_amd64.deb");
  EXPECT_EQ(run.status, 0) << Show(run);
  return run.status == 0 && fs::exists(deb) ? deb : "";
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The links of a Markdown text to files beside it: "[text](target)" without
// a scheme, an anchor of the same page or the anchor part.
std::vector<std::string> LocalLinks(const std::string& markdown) {
  std::vector<std::string> links;
  for (size_t at = markdown.find("]("); at != std::string::npos;
       at = markdown.find("](", at + 2)) {
    const size_t end = markdown.find(')', at + 2);
    if (end == std::string::npos) break;
    std::string target = markdown.substr(at + 2, end - at - 2);
    target = target.substr(0, target.find('#'));
    if (target.empty() || target.find("://") != std::string::npos) continue;
    links.push_back(target);
  }
  return links;
}

TEST(PackageTest, ControlFieldsFilesAndLintian) {
  TempDir dir;
  const std::string deb = MakePackage(dir);
  ASSERT_FALSE(deb.empty());

  const test_support::ToolRun fields = Exec({"dpkg-deb", "--field", deb}, dir);
  ASSERT_EQ(fields.status, 0) << Show(fields);
  std::map<std::string, std::string> field;
  for (const std::string& line : SplitLines(fields.out)) {
    if (const size_t colon = line.find(": "); colon != std::string::npos && line[0] != ' ') {
      field[line.substr(0, colon)] = line.substr(colon + 2);
    }
  }
  EXPECT_EQ(field["Package"], kPackage);
  EXPECT_EQ(field["Version"], TARSK_VERSION);
  EXPECT_EQ(field["Architecture"], "amd64");
  EXPECT_FALSE(field["Maintainer"].empty());
  EXPECT_GT(std::stoll("0" + field["Installed-Size"]), 1000);
  // From the libraries the executables link, with the versions they need.
  for (const char* dep : {"libc6 (>= ", "libstdc++6 (>= ", "librocksdb", "libgrpc++",
                          "libprotobuf", "libcurl4", "libzip4", "libyaml-cpp",
                          "libhiredis", "libprometheus-cpp-core"}) {
    EXPECT_NE(field["Depends"].find(dep), std::string::npos) << dep << " in " << field["Depends"];
  }

  // The files, their modes and owners, from the package's own listing.
  const test_support::ToolRun list = Exec({"dpkg-deb", "--contents", deb}, dir);
  ASSERT_EQ(list.status, 0) << Show(list);
  std::map<std::string, std::string> entries;  // path -> "mode owner[ -> target]"
  for (const std::string& line : SplitLines(list.out)) {
    std::istringstream in(line);
    std::string mode, owner, size, date, time, path, arrow, target;
    in >> mode >> owner >> size >> date >> time >> path >> arrow >> target;
    entries[path.substr(1)] = mode + " " + owner + (target.empty() ? "" : " -> " + target);
  }
  const std::map<std::string, std::string> want = {
      {"/opt/tarsk-index/bin/tarsk-index", "-rwxr-xr-x root/root"},
      {"/opt/tarsk-index/scripts/tarsk-index", "-rwxr-xr-x root/root"},
      {"/usr/bin/tarsk-index", "lrwxrwxrwx root/root -> /opt/tarsk-index/bin/tarsk-index"},
      {"/usr/bin/tarsk-edge", "-rwxr-xr-x root/root"},
      {"/usr/bin/tarsk-index-bench", "-rwxr-xr-x root/root"},
      {"/usr/bin/tarsk-devcp", "-rwxr-xr-x root/root"},
      {"/lib/systemd/system/tarsk-index.service", "-rw-r--r-- root/root"},
      {"/usr/share/tarsk-index/prometheus/alerts.yml", "-rw-r--r-- root/root"},
      {"/usr/share/tarsk-index/grafana/tarsk-index.json", "-rw-r--r-- root/root"},
      {"/usr/share/doc/tarsk-index/README.md", "-rw-r--r-- root/root"},
      {"/usr/share/doc/tarsk-index/docs/packaging.md", "-rw-r--r-- root/root"},
      {"/usr/share/doc/tarsk-index/copyright", "-rw-r--r-- root/root"},
      {"/usr/share/doc/tarsk-index/changelog.gz", "-rw-r--r-- root/root"},
  };
  for (const auto& [path, mode] : want) EXPECT_EQ(entries[path], mode) << path;
  // /opt is the system's: a package that lists it has dpkg try to remove it,
  // and warn that it is not empty, when the package is purged.
  EXPECT_EQ(entries.count("/opt/"), 0u);
  EXPECT_EQ(entries["/opt/tarsk-index/"], "drwxr-xr-x root/root");
  // What the node keeps is made on install, never shipped: an upgrade of the
  // package must not touch it.
  for (const auto& [path, mode] : entries) {
    for (const char* own : {"/configs", "/data", "/logs"}) {
      EXPECT_FALSE(path.starts_with(std::string(kRoot) + own)) << path;
    }
  }

  // The unit is exactly the one "tarsk-index service" writes for this root.
  const std::string tree = dir / "tree";
  const test_support::ToolRun extract = Exec({"dpkg-deb", "--extract", deb, tree}, dir);
  ASSERT_EQ(extract.status, 0) << Show(extract);
  EXPECT_EQ(ReadFile(tree + "/lib/systemd/system/tarsk-index.service"),
            utils::SystemdUnitText("/opt/tarsk-index/bin/tarsk-index", "/usr/bin/bash"));
  // The installed README and docs link each other as in the source tree.
  const std::string doc = tree + "/usr/share/doc/tarsk-index";
  for (const auto& file : fs::recursive_directory_iterator(doc)) {
    if (file.path().extension() != ".md") continue;
    for (const std::string& link : LocalLinks(ReadFile(file.path()))) {
      EXPECT_TRUE(fs::exists(file.path().parent_path() / link))
          << file.path().lexically_relative(doc).string() << " links " << link;
    }
  }
  const test_support::ToolRun scripts = Exec({"dpkg-deb", "--info", deb}, dir);
  for (const char* script : {"preinst", "postinst", "prerm", "postrm", "md5sums"}) {
    EXPECT_NE(scripts.out.find(script), std::string::npos) << script << "\n" << scripts.out;
  }

  base::Result<std::string> lintian = exec::LookPath("lintian");
  if (!lintian.ok()) GTEST_SKIP() << "lintian is not installed (scripts/install-deps.sh installs it)";
  const test_support::ToolRun check =
      Exec({*lintian, "--fail-on", "error", "--tag-display-limit", "0", deb}, dir);
  EXPECT_EQ(check.status, 0) << Show(check);
  for (const std::string& line : SplitLines(check.out)) {
    EXPECT_FALSE(line.starts_with("E: ")) << line;
  }
}

// Two packagings of one build are the same file, byte for byte: whoever
// builds the release tree again can check the package against it.
TEST(PackageTest, SameBuildSamePackage) {
  TempDir dir;
  const std::string first = MakePackage(dir, "first");
  const std::string second = MakePackage(dir, "second");
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  const test_support::ToolRun sums = Exec({"sha256sum", first, second}, dir);
  ASSERT_EQ(sums.status, 0) << Show(sums);
  const std::vector<std::string> lines = SplitLines(sums.out);
  ASSERT_EQ(lines.size(), 2u) << sums.out;
  EXPECT_EQ(lines[0].substr(0, 64), lines[1].substr(0, 64)) << sums.out;
}

// Whether dpkg knows the package in any state (installed, half-installed,
// config files left).
bool Known(const TempDir& dir) {
  const test_support::ToolRun run =
      Exec({"dpkg-query", "--show", "--showformat=${db:Status-Abbrev}", kPackage}, dir);
  return run.status == 0 && run.out.size() >= 2 && run.out[1] != 'n';
}

// A lock of the machine's, so that suites running at once on one machine take
// turns at installing.
class MachineLock {
 public:
  MachineLock()
      : fd_(::open("/var/tmp/tarsk-index-package-test.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {}
  ~MachineLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool Take() {
    return fd_ >= 0 && test_support::WaitUntil(
                           [this] { return ::flock(fd_, LOCK_EX | LOCK_NB) == 0; },
                           std::chrono::minutes(5));
  }

 private:
  int fd_;
};

// dpkg fails at once when another dpkg or apt holds its lock.
test_support::ToolRun Dpkg(const std::vector<std::string>& args, const TempDir& dir) {
  std::vector<std::string> argv = {"dpkg"};
  argv.insert(argv.end(), args.begin(), args.end());
  test_support::ToolRun run;
  test_support::WaitUntil(
      [&] {
        run = Exec(argv, dir);
        return run.status == 0 || run.err.find("lock") == std::string::npos;
      },
      std::chrono::seconds(120));
  return run;
}

TEST(PackageTest, InstallsRunsRemovesAndPurges) {
  TempDir dir;
  if (::geteuid() != 0 || !exec::LookPath("dpkg").ok()) {
    GTEST_SKIP() << "installing the package needs root and dpkg; its contents are checked by "
                    "ControlFieldsFilesAndLintian";
  }
  MachineLock lock;
  ASSERT_TRUE(lock.Take()) << "another package test held the machine for 5 minutes";
  // A test killed while it had the package installed leaves this mark; the
  // package is then this suite's to take away.
  const std::string mark = "/var/tmp/tarsk-index-package-test.installed";
  if (fs::exists(mark) && Known(dir)) ASSERT_EQ(Dpkg({"--purge", kPackage}, dir).status, 0);
  fs::remove(mark);
  // Never over an installation of the machine's own, nor over its files.
  for (const char* path : {kRoot, "/usr/bin/tarsk-index", "/usr/bin/tarsk-edge"}) {
    if (fs::exists(fs::symlink_status(path))) {
      GTEST_SKIP() << path << " exists on this machine; the package is not installed over it";
    }
  }
  if (Known(dir)) GTEST_SKIP() << "the package is installed on this machine already";

  const std::string deb = MakePackage(dir);
  ASSERT_FALSE(deb.empty());
  test_support::WriteFile(mark, deb);
  // A node started by hand as root from another root linked
  // /usr/bin/tarsk-index to its own executable.
  const std::string other = dir / "other/bin/tarsk-index";
  // However the test ends, nothing of the package, nor that link, stays behind.
  struct Purge {
    const TempDir& dir;
    std::string mark, other;
    ~Purge() {
      if (Known(dir)) Dpkg({"--purge", kPackage}, dir);
      if (!Known(dir)) fs::remove(mark);
      std::error_code ec;
      if (fs::read_symlink("/usr/bin/tarsk-index", ec) == other) fs::remove("/usr/bin/tarsk-index");
    }
  } purge{dir, mark, other};
  fs::create_symlink(other, "/usr/bin/tarsk-index");

  // The package replaces that link, and says so.
  const test_support::ToolRun install = Dpkg({"--install", deb}, dir);
  ASSERT_EQ(install.status, 0) << Show(install);
  EXPECT_NE((install.out + install.err)
                .find("/usr/bin/tarsk-index pointed at '" + other + "'; the package replaces it"),
            std::string::npos)
      << Show(install);
  EXPECT_EQ(fs::read_symlink("/usr/bin/tarsk-index"), "/opt/tarsk-index/bin/tarsk-index");
  // Its own link it replaces without a word.
  const test_support::ToolRun reinstall = Dpkg({"--install", deb}, dir);
  ASSERT_EQ(reinstall.status, 0) << Show(reinstall);
  EXPECT_EQ((reinstall.out + reinstall.err).find("pointed at"), std::string::npos)
      << Show(reinstall);
  for (const char* own : {"/configs", "/data", "/logs"}) {
    const std::string path = std::string(kRoot) + own;
    EXPECT_TRUE(fs::is_directory(path)) << path;
    EXPECT_EQ(fs::status(path).permissions(), fs::perms(0755)) << path;
  }
  for (const auto& [argv, want] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"/opt/tarsk-index/bin/tarsk-index", "-v"}, "Tembrel-Index v" TARSK_VERSION " "},
           {{"/usr/bin/tarsk-index", "-v"}, "Tembrel-Index v" TARSK_VERSION " "},
           {{"/usr/bin/tarsk-edge", "--version"}, "tarsk-edge " TARSK_VERSION "\n"},
           {{"/usr/bin/tarsk-devcp", "--version"}, "tarsk-devcp " TARSK_VERSION "\n"},
       }) {
    const test_support::ToolRun run = Exec(argv, dir);
    EXPECT_EQ(run.status, 0) << argv[0] << "\n" << Show(run);
    EXPECT_EQ(run.out.rfind(want, 0), 0u) << argv[0] << "\n" << Show(run);
  }
  // The self-upgrade leaves a packaged node to the package manager.
  const test_support::ToolRun upgrade = Exec({"/usr/bin/tarsk-index", "upgrade"}, dir);
  EXPECT_NE(upgrade.err.find("upgrade refused: /opt/tarsk-index/bin/tarsk-index belongs to an "
                             "installed Debian package"),
            std::string::npos)
      << Show(upgrade);
  EXPECT_FALSE(fs::exists(std::string(kRoot) + "/configs/upgrade.yaml"));

  // remove keeps what the node keeps; purge takes it.
  test_support::WriteFile(std::string(kRoot) + "/configs/api_index.yaml", "nodeId: kept\n");
  test_support::WriteFile(std::string(kRoot) + "/data/keys0.store", "kept");
  const test_support::ToolRun remove = Dpkg({"--remove", kPackage}, dir);
  ASSERT_EQ(remove.status, 0) << Show(remove);
  EXPECT_FALSE(fs::exists(std::string(kRoot) + "/bin/tarsk-index"));
  EXPECT_FALSE(fs::exists(fs::symlink_status("/usr/bin/tarsk-index")));
  EXPECT_EQ(ReadFile(std::string(kRoot) + "/configs/api_index.yaml"), "nodeId: kept\n");
  EXPECT_EQ(ReadFile(std::string(kRoot) + "/data/keys0.store"), "kept");
  const test_support::ToolRun purged = Dpkg({"--purge", kPackage}, dir);
  ASSERT_EQ(purged.status, 0) << Show(purged);
  // /opt is the system's, not the package's to remove or to warn about.
  for (const std::string& line : SplitLines(purged.out + purged.err)) {
    EXPECT_FALSE(line.find("warning") != std::string::npos &&
                 line.find("/opt") != std::string::npos)
        << line;
  }
  EXPECT_TRUE(fs::is_directory("/opt"));
  EXPECT_FALSE(fs::exists(kRoot));
  EXPECT_FALSE(Known(dir));
}

}  // namespace
}  // namespace tarsk
