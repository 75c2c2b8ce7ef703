#include "utils/upgrade_manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "encrypt/sha256.h"
#include "test_support/http_server.h"
#include "test_support/temp_dir.h"
#include "test_support/wait.h"
#include "test_support/zip_writer.h"

namespace tarsk::utils {
namespace {

namespace fs = std::filesystem;
using test_support::HttpServer;
using test_support::TempDir;
using test_support::WaitUntil;

constexpr char kVersionsPath[] = "/api/boot/versions";

std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos)) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
  return text;
}

// The files under `dir` (at any depth), without following links.
std::vector<std::string> FilesUnder(const std::string& dir) {
  std::vector<std::string> files;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file()) files.push_back(it->path().string());
  }
  return files;
}

mode_t PermOf(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 07777;
}

std::string Sha256Hex(const std::string& data) {
  encrypt::Sha256 sum;
  sum.Update(data);
  return sum.HexDigest();
}

// A local release service, a temporary TMP and an installation that is never
// written (install is off unless a test turns it on).
struct Upgrade {
  Upgrade() {
    fs::create_directories(tmp);
    fs::create_directories(root + "/bin");
  }

  UpgradeSettings Settings() {
    UpgradeSettings settings;
    settings.release_host = server.Base();
    settings.temp_dir = tmp;
    settings.executable_path = [this]() -> base::Result<std::string> {
      return root + "/bin/tarsk-index";
    };
    settings.install = false;
    return settings;
  }

  // An archive holding a minimal installation tree.
  std::string Archive() {
    const std::string zip = dir / "release.zip";
    EXPECT_TRUE(test_support::WriteZip(
        zip, {test_support::ZipDir("tarsk-index/"), test_support::ZipDir("tarsk-index/bin/"),
              test_support::ZipFile("tarsk-index/bin/tarsk-index", "new", 0755)}));
    return test_support::ReadFile(zip);
  }

  TempDir dir;
  HttpServer server;
  std::string tmp = dir / "tmp";
  std::string root = dir / "root";
};

TEST(UpgradeFileWriterTest, CountsWhatReachesTheFile) {
  TempDir dir;
  const std::string path = dir / "f";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  UpgradeFileWriter writer(fd);
  EXPECT_EQ(writer.Write("abc").written, 3u);
  EXPECT_TRUE(writer.Write("defg").error.ok());
  EXPECT_EQ(writer.TotalWritten(), 7);
  ::close(fd);
  EXPECT_EQ(test_support::ReadFile(path), "abcdefg");

  int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  UpgradeFileWriter failing(full);
  UpgradeFileWriter::WriteResult result = failing.Write("abc");
  EXPECT_EQ(result.written, 0u);
  EXPECT_EQ(result.error.message(), "write: no space left on device");
  EXPECT_EQ(failing.TotalWritten(), 0);
  ::close(full);
}

TEST(UpgradeManagerTest, ArchiveFileNameStaysInsideTmp) {
  const struct {
    std::string url, want;
  } cases[] = {
      {"https://h/dl/tarsk-index-v1.0.2.zip", "tarsk-index-v1.0.2.zip"},
      {"https://h/dl/a.zip?token=x/y#part", "a.zip"},
      {"https://h/dl/", "dl"},
      {"https://h/dl/..", "fallback.zip"},
      {"https://h/.?x", "fallback.zip"},
  };
  for (const auto& c : cases) EXPECT_EQ(ArchiveFileName(c.url, "fallback.zip"), c.want) << c.url;
}

// Each way Start can fail, with the error text that names its step. None of
// them leaves a file in TMP.
TEST(UpgradeManagerTest, FailuresNameTheirStep) {
  const std::string zero_sha = std::string(64, '0');
  const struct Case {
    std::string name;
    std::string release_body;  // "" : no route (404); "{base}" is the server address
    int release_status = 200;
    std::string download_url;  // "" : ask the release service
    std::string want;          // "{base}" is the server address
    bool want_is_prefix = false;
    std::string want_suffix;  // for a prefix: how the error ends
    std::string want_version;
    std::string release_host;  // "" : the server
    bool no_cp = false;
    bool serve_archive = false;
  } cases[] = {
      {.name = "explicit address skips the release information",
       .download_url = "{base}/dl/tarsk-index.zip",
       .want = "download failed: {base}/dl/tarsk-index.zip: invalid response code '404'"},
      {.name = "first newer index entry, code given as text",
       .release_body = R"({"code":"200","data":{"host":"{base}","versions":[
           {"code":"index","version":"1.0.1","url":"/dl/same.zip"},
           {"code":"edge","version":"9.0.0","url":"/dl/edge.zip"},
           {"code":"index","url":"/dl/no-version.zip"},
           {"code":"index","version":"1.0.3","url":"/dl/new.zip"},
           {"code":"index","version":"1.0.4","url":"/dl/newer.zip"}]}})",
       .want = "download failed: {base}/dl/new.zip: invalid response code '404'",
       .want_version = "1.0.3"},
      {.name = "only other components",
       .release_body = R"({"code":200,"data":{"host":"{base}","versions":[
           {"code":"edge","version":"9.0.0","url":"/dl/edge.zip"}]}})",
       .want = "no latest version to download"},
      {.name = "newer entry without an address",
       .release_body = R"({"code":200,"data":{"versions":[{"code":"index","version":"2.0"}]}})",
       .want = "no latest version to download"},
      {.name = "service reports an error",
       .release_body = R"({"code":500,"message":"release service is under maintenance"})",
       .want = "release service is under maintenance"},
      {.name = "not JSON",
       .release_body = "<html>busy</html>",
       .want = "invalid response data: ",
       .want_is_prefix = true,
       .want_suffix = ", origin data: <html>busy</html>"},
      {.name = "release information status",
       .release_body = "{}",
       .release_status = 503,
       .want = "read latest version failed: invalid response code '503'"},
      {.name = "unusable release host",
       .want = "create url request failed: ",
       .want_is_prefix = true,
       .release_host = "http://[::1"},
      // Programs are looked up along PATH only, even where cp exists elsewhere.
      {.name = "no cp on PATH", .want = "can not find 'cp' command", .no_cp = true},
      {.name = "checksum differs",
       .release_body = R"({"code":200,"data":{"host":"{base}","versions":[
           {"code":"index","version":"1.0.2","url":"/dl/r.zip","sha256":")" +
                       zero_sha + R"("}]}})",
       .want = "checksum mismatch: release information says sha256 '" + zero_sha +
               "', the download has '",
       .want_is_prefix = true,
       .want_suffix = "'",
       .want_version = "1.0.2",
       .serve_archive = true},
  };
  for (const Case& c : cases) {
    Upgrade up;
    ASSERT_TRUE(up.server.ok());
    const std::string base = up.server.Base();
    if (!c.release_body.empty()) {
      up.server.Route(kVersionsPath, {.status = c.release_status,
                                      .body = ReplaceAll(c.release_body, "{base}", base)});
    }
    if (c.serve_archive) up.server.Route("/dl/r.zip", {.body = up.Archive()});
    UpgradeSettings settings = up.Settings();
    if (!c.release_host.empty()) settings.release_host = c.release_host;
    const std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    if (c.no_cp) {
      fs::create_directories(up.dir / "bin-without-cp");
      ::setenv("PATH", (up.dir / "bin-without-cp").c_str(), 1);
    }
    UpgradeManager manager("index", ReplaceAll(c.download_url, "{base}", base), settings);

    base::Error err = manager.Start();
    ::setenv("PATH", saved_path.c_str(), 1);
    const std::string want = ReplaceAll(c.want, "{base}", base);
    if (c.want_is_prefix) {
      EXPECT_TRUE(err.message().starts_with(want) && err.message().ends_with(c.want_suffix))
          << c.name << ": " << err.message();
    } else {
      EXPECT_EQ(err.message(), want) << c.name;
    }
    EXPECT_EQ(manager.NewVersion(), c.want_version) << c.name;
    EXPECT_FALSE(manager.IsDownloading()) << c.name;
    EXPECT_TRUE(fs::is_empty(up.tmp)) << c.name;
    if (!c.download_url.empty()) EXPECT_EQ(up.server.Hits(kVersionsPath), 0u) << c.name;
  }
}

TEST(UpgradeManagerTest, ReleaseRequestCarriesOnlyTheUserAgent) {
  Upgrade up;
  up.server.Route(kVersionsPath, {.body = R"({"code":200,"data":{"versions":[]}})"});
  UpgradeManager manager("index", "", up.Settings());
  EXPECT_EQ(manager.Start().message(), "no latest version to download");

  std::vector<HttpServer::Request> requests = up.server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/api/boot/versions?os=linux&arch=amd64&version=1.0.1");
  EXPECT_EQ(requests[0].headers["user-agent"], "Tarsk-Index/1.0.1");
  EXPECT_EQ(requests[0].headers.count("accept"), 0u);
  EXPECT_EQ(requests[0].headers.count("accept-encoding"), 0u);
}

TEST(UpgradeManagerTest, SecondStartWhileOneRunsFailsAtOnce) {
  Upgrade up;
  const std::string archive = up.Archive();
  up.server.Route("/dl/r.zip", {.body = archive, .hold_at = archive.size() / 2});
  UpgradeManager manager("index", up.server.Url("/dl/r.zip"), up.Settings());

  base::Error first;
  std::thread runner([&] { first = manager.Start(); });
  ASSERT_TRUE(WaitUntil([&] { return up.server.Hits("/dl/r.zip") == 1; }));
  EXPECT_TRUE(manager.IsDownloading());
  EXPECT_EQ(manager.Start().message(), "another process is running");
  up.server.Release();
  runner.join();
  EXPECT_TRUE(first.ok()) << first.message();
  EXPECT_FALSE(manager.IsDownloading());
  EXPECT_TRUE(fs::is_empty(up.tmp));
}

TEST(UpgradeManagerTest, ProgressNeedsAnAnnouncedLength) {
  for (bool send_length : {true, false}) {
    Upgrade up;
    const std::string archive = up.Archive();
    const size_t half = archive.size() / 2;
    up.server.Route("/dl/r.zip", {.body = archive, .send_length = send_length, .hold_at = half});
    UpgradeManager manager("index", up.server.Url("/dl/r.zip"), up.Settings());
    EXPECT_EQ(manager.Progress(), -1);

    base::Error result;
    std::thread runner([&] { result = manager.Start(); });
    const float want = send_length ? static_cast<float>(half) / archive.size() : -1;
    EXPECT_TRUE(WaitUntil([&] {
      const std::vector<std::string> files = FilesUnder(up.tmp);
      std::error_code ec;
      return files.size() == 1 && fs::file_size(files[0], ec) == half &&
             manager.Progress() == want;
    })) << send_length;
    up.server.Release();
    runner.join();
    EXPECT_TRUE(result.ok()) << result.message();
    EXPECT_EQ(manager.Progress(), send_length ? 1.0f : -1.0f);
  }
}

// TMP is shared: the download is readable by this user only, in a directory
// of its own, and the checksum is taken over the file that is unpacked, so a
// file changed after it was written is refused, not installed.
TEST(UpgradeManagerTest, TheDownloadIsPrivateAndCheckedAsUnpacked) {
  Upgrade up;
  const std::string exe = up.root + "/bin/tarsk-index";
  test_support::WriteFile(exe, "old executable");
  const std::string archive = up.Archive();
  const size_t half = archive.size() / 2;
  up.server.Route("/dl/r.zip", {.body = archive, .hold_at = half});
  const std::string sha256 = Sha256Hex(archive);
  up.server.Route(kVersionsPath,
                  {.body = R"({"code":200,"data":{"host":")" + up.server.Base() +
                           R"(","versions":[{"code":"index","version":"1.0.2",)"
                           R"("url":"/dl/r.zip","sha256":")" + sha256 + R"("}]}})"});
  UpgradeSettings settings = up.Settings();
  settings.install = true;
  UpgradeManager manager("index", "", settings);

  base::Error result;
  std::thread runner([&] { result = manager.Start(); });
  std::string file;
  EXPECT_TRUE(WaitUntil([&] {
    std::vector<std::string> files = FilesUnder(up.tmp);
    std::error_code ec;
    if (files.size() != 1 || fs::file_size(files[0], ec) != half) return false;
    file = files[0];
    return true;
  }));
  if (!file.empty()) {
    EXPECT_EQ(PermOf(file), 0600u);
    const std::string dir = fs::path(file).parent_path();
    EXPECT_NE(dir, up.tmp);
    EXPECT_EQ(PermOf(dir), 0700u);
    // Someone who can write the file changes a byte already written.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    const char flipped = static_cast<char>(archive[half / 2] ^ 1);
    EXPECT_EQ(::pwrite(fd, &flipped, 1, static_cast<off_t>(half / 2)), 1);
    ::close(fd);
  }
  up.server.Release();
  runner.join();
  EXPECT_TRUE(result.message().starts_with("checksum mismatch: release information says sha256 '" +
                                           sha256 + "', the download has '"))
      << result.message();
  EXPECT_EQ(test_support::ReadFile(exe), "old executable");
  EXPECT_TRUE(fs::is_empty(up.tmp));
}

// A crash while the new tree is copied over the installation leaves each
// installed file whole, the old one or the new one: the stand-in for cp below
// is killed right after it wrote the first byte of the executable to where it
// was told to copy it. A later upgrade installs over whatever it left.
TEST(UpgradeManagerTest, ACrashWhileCopyingLeavesTheInstalledFilesWhole) {
  Upgrade up;
  const std::string exe = up.root + "/bin/tarsk-index";
  test_support::WriteFile(exe, "old executable");
  up.server.Route("/dl/r.zip", {.body = up.Archive()});
  const std::string dying_cp = up.dir / "dying-cp";
  test_support::WriteFile(dying_cp,
                          "#!/bin/sh\n"
                          "cp \"$@\" || exit 1\n"
                          "f=\"$4/$(basename \"$3\")/tarsk-index\"\n"
                          "[ -f \"$f\" ] && head -c 1 \"$3/tarsk-index\" > \"$f\" && kill -9 $$\n");
  fs::permissions(dying_cp, fs::perms::owner_all);
  auto cp_is = [](std::string cp) {
    return [cp](std::string_view name) -> base::Result<std::string> {
      if (name == "cp") return cp;
      return base::Error::New("not found");  // the built-in extractor
    };
  };
  UpgradeSettings settings = up.Settings();
  settings.install = true;

  settings.look_path = cp_is(dying_cp);
  base::Error crashed = UpgradeManager("index", up.server.Url("/dl/r.zip"), settings).Start();
  EXPECT_NE(crashed.message().find("overwrite installation files failed: "), std::string::npos)
      << crashed.message();
  EXPECT_EQ(test_support::ReadFile(exe), "old executable");

  settings.look_path = cp_is("/bin/cp");
  base::Error again = UpgradeManager("index", up.server.Url("/dl/r.zip"), settings).Start();
  ASSERT_TRUE(again.ok()) << again.message();
  EXPECT_EQ(test_support::ReadFile(exe), "new");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(up.root)) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"bin"});
}

// An archive holding anything but files and directories is refused before
// anything is installed, whichever extractor runs: a link unpacked as
// logs/panic.log would make the node's next start truncate, as root, the file
// it leads to. The system's unzip restores links, so its archive is checked
// before it runs, and what it left is checked again before the install (the
// stand-in below makes a link the archive does not hold).
TEST(UpgradeManagerTest, RefusesArchivesWithAnythingButFilesAndDirectories) {
  const std::string refusal = "; only files and directories are allowed";
  const struct Case {
    std::string name;
    std::string unzip;  // "" : the built-in extractor; "fake" : the stand-in
    test_support::ZipEntry entry;
    std::string want;  // "{dir}" is the test's directory
  } cases[] = {
      {"link out, built-in", "", test_support::ZipLink("tarsk-index/logs/panic.log", "{dir}/victim"),
       "unzip installation file failed: invalid archive entry 'tarsk-index/logs/panic.log': a "
       "symbolic link" + refusal},
      {"link out, unzip", "/usr/bin/unzip",
       test_support::ZipLink("tarsk-index/logs/panic.log", "{dir}/victim"),
       "unzip installation file failed: invalid archive entry 'tarsk-index/logs/panic.log': a "
       "symbolic link" + refusal},
      {"link inside, built-in", "", test_support::ZipLink("tarsk-index/logs/panic.log", "../bin"),
       "unzip installation file failed: invalid archive entry 'tarsk-index/logs/panic.log': a "
       "symbolic link" + refusal},
      {"fifo, built-in", "", test_support::ZipEntry{"tarsk-index/logs/panic.log", "", S_IFIFO | 0644},
       "unzip installation file failed: invalid archive entry 'tarsk-index/logs/panic.log': a "
       "fifo" + refusal},
      {"fifo, unzip", "/usr/bin/unzip",
       test_support::ZipEntry{"tarsk-index/logs/panic.log", "", S_IFIFO | 0644},
       "unzip installation file failed: invalid archive entry 'tarsk-index/logs/panic.log': a "
       "fifo" + refusal},
      {"what the extractor left", "fake", test_support::ZipFile("tarsk-index/logs/panic.log", ""),
       "unzip installation file failed: 'tarsk-index/logs/panic.log' is a symbolic link" + refusal},
  };
  for (const Case& c : cases) {
    if (c.unzip.starts_with("/") && !fs::exists(c.unzip)) continue;
    Upgrade up;
    const std::string victim = up.dir / "victim";
    test_support::WriteFile(victim, "keep me");
    const std::string exe = up.root + "/bin/tarsk-index";
    test_support::WriteFile(exe, "old executable");
    test_support::ZipEntry entry = c.entry;
    entry.data = ReplaceAll(entry.data, "{dir}", up.dir.path());
    const std::string zip = up.dir / "release.zip";
    ASSERT_TRUE(test_support::WriteZip(
        zip, {test_support::ZipDir("tarsk-index/"), test_support::ZipDir("tarsk-index/bin/"),
              test_support::ZipFile("tarsk-index/bin/tarsk-index", "new", 0755),
              test_support::ZipDir("tarsk-index/logs/"), entry}));
    up.server.Route("/dl/r.zip", {.body = test_support::ReadFile(zip)});
    std::string unzip = c.unzip;
    if (unzip == "fake") {
      unzip = up.dir / "fake-unzip";
      // Called as "unzip -q -o ARCHIVE -d DIR".
      test_support::WriteFile(unzip,
                              "#!/bin/sh\n"
                              "mkdir -p \"$5/tarsk-index/bin\" \"$5/tarsk-index/logs\" &&\n"
                              "echo new > \"$5/tarsk-index/bin/tarsk-index\" &&\n"
                              "ln -s " + victim + " \"$5/tarsk-index/logs/panic.log\"\n");
      fs::permissions(unzip, fs::perms::owner_all);
    }
    UpgradeSettings settings = up.Settings();
    settings.install = true;
    settings.look_path = [unzip](std::string_view name) -> base::Result<std::string> {
      if (name == "cp") return std::string("/bin/cp");
      if (unzip.empty()) return base::Error::New("not found");
      return unzip;
    };

    base::Error err = UpgradeManager("index", up.server.Url("/dl/r.zip"), settings).Start();
    EXPECT_EQ(err.message(), ReplaceAll(c.want, "{dir}", up.dir.path())) << c.name;
    EXPECT_EQ(test_support::ReadFile(exe), "old executable") << c.name;
    EXPECT_FALSE(fs::exists(fs::symlink_status(up.root + "/logs"))) << c.name;
    EXPECT_EQ(test_support::ReadFile(victim), "keep me") << c.name;
  }
}

// An installed file reached through a link is replaced where the link leads
// and the link stays, as a copy through it did.
TEST(UpgradeManagerTest, AFileReachedThroughALinkIsReplacedWhereItLeads) {
  Upgrade up;
  fs::create_directories(up.root + "/versions");
  test_support::WriteFile(up.root + "/versions/1.0.1", "old executable");
  fs::create_symlink("../versions/1.0.1", up.root + "/bin/tarsk-index");
  up.server.Route("/dl/r.zip", {.body = up.Archive()});
  UpgradeSettings settings = up.Settings();
  settings.install = true;
  base::Error err = UpgradeManager("index", up.server.Url("/dl/r.zip"), settings).Start();
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_TRUE(fs::is_symlink(up.root + "/bin/tarsk-index"));
  EXPECT_EQ(test_support::ReadFile(up.root + "/versions/1.0.1"), "new");
}

}  // namespace
}  // namespace tarsk::utils
