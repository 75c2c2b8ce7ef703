#include "utils/upgrade_manager.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <nlohmann/json.hpp>

#include "base/bootstrap.h"
#include "base/files.h"
#include "base/maps.h"
#include "base/strings.h"
#include "consts/consts.h"
#include "exec/exec.h"
#include "utils/unzip.h"

extern char** environ;

#ifndef TARSK_RELEASE_HOST
#error "TARSK_RELEASE_HOST must name the release-information host"
#endif

namespace tarsk::utils {
namespace {

namespace fs = std::filesystem;

constexpr char kReleasePath[] = "/api/boot/versions?os=${os}&arch=${arch}&version=${version}";
constexpr char kBuildOs[] = "linux";
constexpr char kBuildArch[] = "amd64";
constexpr long kHttpOk = 200;

std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
  for (size_t pos = text.find(from); pos != std::string::npos;
       pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
  return text;
}

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Runs the destructor's action unless dismissed.
class Cleanup {
 public:
  explicit Cleanup(std::function<void()> action) : action_(std::move(action)) {}
  ~Cleanup() {
    if (action_) action_();
  }
  Cleanup(const Cleanup&) = delete;
  Cleanup& operator=(const Cleanup&) = delete;

 private:
  std::function<void()> action_;
};

// Runs `argv` (argv[0] a path) with its standard input and output on
// /dev/null, waits for it and returns what it wrote to standard error. The
// error is "exit status N", "signal: N" or why it could not start.
base::Error RunCapturingStderr(const std::vector<std::string>& argv, std::string* stderr_text) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    return base::Error::New("pipe: " + base::files::ErrnoText(errno));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (rc != 0) {
    ::close(pipe_fds[0]);
    return base::Error::New("fork/exec " + argv[0] + ": " + base::files::ErrnoText(rc));
  }
  char buffer[4096];
  while (true) {
    ssize_t n = ::read(pipe_fds[0], buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    stderr_text->append(buffer, static_cast<size_t>(n));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return base::Error::New("wait: " + base::files::ErrnoText(errno));
  }
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return base::Error();
    return base::Error::New("exit status " + std::to_string(WEXITSTATUS(status)));
  }
  return base::Error::New("signal: " + std::to_string(WTERMSIG(status)));
}

std::string JoinArgs(const std::vector<std::string>& argv) {
  std::string line;
  for (const std::string& a : argv) line += (line.empty() ? "" : " ") + a;
  return line;
}

// Where the new tree is copied before it is moved into place: inside the
// installation root, so that every move is a rename within one file system.
constexpr char kStagingDir[] = ".tarsk-upgrade-staging";

base::Error InstallFailed(const std::string& what, int err) {
  return base::Error::New("overwrite installation files failed: " + what + ": " +
                          base::files::ErrnoText(err));
}

// Moves the tree at `staging` into `root`, one rename per file, so that a
// crash at any instant leaves every installed file whole: the old one or the
// new one, never a part (a copy over a file truncates it first). A file that
// replaces another keeps that one's mode and owner, as a copy over it did;
// directories are created where missing.
base::Error MoveIntoPlace(const std::string& staging, const std::string& root) {
  std::error_code ec;
  std::vector<fs::path> paths;  // each directory before what it holds
  for (fs::recursive_directory_iterator it(staging, ec), end; !ec && it != end;
       it.increment(ec)) {
    paths.push_back(it->path());
  }
  if (ec) {
    return base::Error::New("overwrite installation files failed: list " + staging + ": " +
                            ec.message());
  }
  std::set<std::string> touched_dirs;
  for (const fs::path& from : paths) {
    const fs::path to = fs::path(root) / from.lexically_relative(staging);
    struct stat src, dst;
    if (::lstat(from.c_str(), &src) != 0) return InstallFailed("stat " + from.string(), errno);
    const bool replaces = ::lstat(to.c_str(), &dst) == 0;
    if (S_ISDIR(src.st_mode)) {
      if (!replaces) {
        if (::mkdir(to.c_str(), src.st_mode & 07777) != 0) {
          return InstallFailed("mkdir " + to.string(), errno);
        }
        touched_dirs.insert(to.parent_path());
      } else if (!S_ISDIR(dst.st_mode)) {
        return InstallFailed("mkdir " + to.string(), EEXIST);
      }
      continue;
    }
    if (replaces && S_ISDIR(dst.st_mode)) return InstallFailed("rename to " + to.string(), EISDIR);
    // A file reached through a link is replaced where the link leads, and the
    // link kept, as a copy through it did.
    fs::path place = to;
    if (replaces && S_ISREG(src.st_mode) && S_ISLNK(dst.st_mode)) {
      place = fs::canonical(to, ec);
      if (ec || ::lstat(place.c_str(), &dst) != 0) {
        return base::Error::New("overwrite installation files failed: resolve " + to.string() +
                                ": " + (ec ? ec.message() : base::files::ErrnoText(errno)));
      }
    }
    if (S_ISREG(src.st_mode)) {
      // The bytes reach the disk before the name does.
      const int fd = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::fsync(fd) != 0) {
        const int err = errno;
        if (fd >= 0) ::close(fd);
        return InstallFailed("sync " + from.string(), err);
      }
      ::close(fd);
      if (replaces && S_ISREG(dst.st_mode)) {
        (void)::lchown(from.c_str(), dst.st_uid, dst.st_gid);  // only root may, as with cp
        if (::chmod(from.c_str(), dst.st_mode & 07777) != 0) {
          return InstallFailed("chmod " + from.string(), errno);
        }
      }
    }
    if (::rename(from.c_str(), place.c_str()) != 0) {
      const int err = errno;
      // A link out of the installation's file system: copied in place, as
      // before, since no rename reaches there.
      if (err != EXDEV || place == to ||
          !fs::copy_file(from, place, fs::copy_options::overwrite_existing, ec)) {
        return InstallFailed("rename " + from.string() + " to " + place.string(),
                             err != EXDEV ? err : ec.value());
      }
    }
    touched_dirs.insert(place.parent_path());
  }
  for (const std::string& dir : touched_dirs) {
    if (int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
      ::fsync(fd);
      ::close(fd);
    }
  }
  return base::Error();
}

// Copies `entries` (with `cp`, as "cp -R -f ENTRY DIR") into a staging
// directory of `root` and then moves them into place. A staging directory left
// by an upgrade that did not finish is removed first.
base::Error Install(const std::vector<std::string>& entries, const std::string& root,
                    const std::string& cp) {
  const std::string staging = root + "/" + kStagingDir;
  std::error_code ec;
  fs::remove_all(staging, ec);
  if (ec) {
    return base::Error::New("overwrite installation files failed: remove " + staging + ": " +
                            ec.message());
  }
  if (::mkdir(staging.c_str(), 0700) != 0) return InstallFailed("mkdir " + staging, errno);
  for (const std::string& entry : entries) {
    const std::vector<std::string> argv = {cp, "-R", "-f", entry, staging};
    std::string stderr_text;
    if (base::Error err = RunCapturingStderr(argv, &stderr_text); !err.ok()) {
      return base::Error::New("overwrite installation files failed: '" + JoinArgs(argv) +
                              "': " + stderr_text);
    }
  }
  if (base::Error err = MoveIntoPlace(staging, root); !err.ok()) return err;
  fs::remove_all(staging, ec);
  return base::Error();
}

// Lower-case hex SHA-256, fed piece by piece.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Update(std::string_view piece) { EVP_DigestUpdate(ctx_, piece.data(), piece.size()); }
  std::string HexDigest() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(ctx_, digest, &size);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < size; ++i) {
      hex += kHex[digest[i] >> 4];
      hex += kHex[digest[i] & 0xf];
    }
    return hex;
  }

 private:
  EVP_MD_CTX* ctx_;
};

}  // namespace

std::string_view DefaultReleaseHost() { return TARSK_RELEASE_HOST; }

std::string UpgradeUserAgent() { return "Tarsk-Index/" + std::string(consts::kVersion); }

HttpClientOptions DefaultUpgradeHttpOptions() {
  return HttpClientOptions{.user_agent = UpgradeUserAgent(), .timeout = std::chrono::seconds(1800)};
}

std::string ArchiveFileName(std::string_view url, std::string_view fallback) {
  url = url.substr(0, url.find_first_of("?#"));
  while (url.ends_with('/')) url.remove_suffix(1);
  const size_t slash = url.find_last_of('/');
  std::string_view name = slash == std::string_view::npos ? url : url.substr(slash + 1);
  // Not a file name, and the archive must stay inside TMP.
  if (name.empty() || name == "." || name == "..") return std::string(fallback);
  return std::string(name);
}

base::Result<ReleaseChoice> ChooseRelease(std::string_view body, std::string_view component,
                                          std::string_view current_version) {
  nlohmann::json parsed;
  try {
    parsed = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    return base::Error::New("invalid response data: " + std::string(e.what()) +
                            ", origin data: " + std::string(body));
  }
  if (!parsed.is_object()) {
    return base::Error::New("invalid response data: not a JSON object, origin data: " +
                            std::string(body));
  }
  base::maps::Map reply(std::move(parsed));
  if (reply.GetInt("code") != kHttpOk) return base::Error::New(reply.GetString("message"));

  base::maps::Map data = reply.GetMap("data").value_or(base::maps::Map());
  const std::string host = data.GetString("host");
  for (const base::maps::Value& item : data.GetSlice("versions")) {
    base::maps::Map entry(item);
    if (!entry.Has("version") || entry.GetString("code") != component) continue;
    const std::string version = entry.GetString("version");
    if (base::strings::VersionCompare(version, current_version) <= 0) continue;
    const std::string url = entry.GetString("url");
    if (url.empty()) break;
    return ReleaseChoice{
        .version = version, .url = host + url, .sha256 = Lower(entry.GetString("sha256"))};
  }
  return base::Error::New("no latest version to download");
}

UpgradeManager::UpgradeManager(std::string component, std::string download_url,
                               UpgradeSettings settings)
    : component_(std::move(component)),
      download_url_(std::move(download_url)),
      settings_(std::move(settings)),
      client_(settings_.http) {
  if (!settings_.look_path) {
    settings_.look_path = [](std::string_view name) {
      const char* path = std::getenv("PATH");
      return exec::FindInPath(name, path != nullptr ? path : "");
    };
  }
  if (!settings_.executable_path) settings_.executable_path = base::bootstrap::ExecutablePath;
}

std::string UpgradeManager::NewVersion() const {
  absl::MutexLock lock(&mu_);
  return new_version_;
}

float UpgradeManager::Progress() const {
  const int64_t length = content_length_.load();
  if (length <= 0) return -1;
  absl::MutexLock lock(&mu_);
  if (writer_ == nullptr) return -1;
  return static_cast<float>(static_cast<double>(writer_->TotalWritten()) /
                            static_cast<double>(length));
}

std::string UpgradeManager::TempDir() const {
  if (!settings_.temp_dir.empty()) return settings_.temp_dir;
  const char* env = std::getenv("TMPDIR");
  return env != nullptr && *env != '\0' ? env : "/tmp";
}

std::string UpgradeManager::ExtractDir() const {
  return TempDir() + "/tarsk-" + component_ + "-tmp";
}

base::Error UpgradeManager::Start() {
  if (downloading_.exchange(true)) return base::Error::New("another process is running");
  Cleanup done([this] { downloading_.store(false); });
  return run();
}

base::Error UpgradeManager::run() {
  content_length_.store(-1);
  {
    absl::MutexLock lock(&mu_);
    new_version_.clear();
    writer_.reset();
  }

  base::Result<std::string> unzip = settings_.look_path("unzip");
  base::Result<std::string> cp = settings_.look_path("cp");
  if (!cp.ok()) return base::Error::New("can not find 'cp' command");

  std::string url = download_url_;
  std::string want_sha256;
  if (url.empty()) {
    base::Result<ReleaseChoice> release = findRelease();
    if (!release.ok()) return release.error();
    {
      absl::MutexLock lock(&mu_);
      new_version_ = release->version;
    }
    url = release->url;
    want_sha256 = release->sha256;
  }

  const std::string archive =
      TempDir() + "/" + ArchiveFileName(url, "tarsk-" + component_ + ".zip");
  bool created = false;
  Cleanup remove_archive([&] {
    if (created) ::unlink(archive.c_str());
  });
  std::string got_sha256;
  if (base::Error err = download(url, archive, &created, &got_sha256); !err.ok()) return err;
  if (!want_sha256.empty() && want_sha256 != got_sha256) {
    return base::Error::New("checksum mismatch: release information says sha256 '" + want_sha256 +
                            "', the download has '" + got_sha256 + "'");
  }

  const std::string extract_dir = ExtractDir();
  std::error_code ec;
  if (fs::is_directory(extract_dir, ec)) {
    fs::remove_all(extract_dir, ec);
    if (ec) {
      return base::Error::New("remove old dir '" + extract_dir + "' failed: " + ec.message());
    }
  }
  if (base::Error err = unpack(archive, extract_dir, unzip.ok() ? *unzip : ""); !err.ok()) {
    return err;
  }

  base::Result<std::vector<std::string>> entries = installationEntries(extract_dir);
  if (!entries.ok()) return entries.error();

  base::Result<std::string> exe = settings_.executable_path();
  base::Result<std::string> root =
      exe.ok() ? base::bootstrap::RootOfExecutable(*exe) : base::Result<std::string>(exe.error());
  if (!root.ok()) {
    return base::Error::Wrap("reveal current executable file path failed: ", root.error());
  }

  if (settings_.install.value_or(!consts::IsTesting)) {
    if (base::Error err = Install(*entries, *root, *cp); !err.ok()) return err;
  }

  fs::remove_all(extract_dir, ec);
  return base::Error();
}

base::Result<ReleaseChoice> UpgradeManager::findRelease() {
  std::string url = settings_.release_host + kReleasePath;
  url = ReplaceAll(url, "${os}", kBuildOs);
  url = ReplaceAll(url, "${arch}", kBuildArch);
  url = ReplaceAll(url, "${version}", consts::kVersion);
  if (base::Error err = ValidateUrl(url); !err.ok()) {
    return base::Error::Wrap("create url request failed: ", err);
  }

  std::string body;
  bool bad_status = false;
  base::Error err = client_.Get(
      url,
      [&](const HttpResponse& response) {
        if (response.status == kHttpOk) return base::Error();
        bad_status = true;
        return base::Error::New("read latest version failed: invalid response code '" +
                                std::to_string(response.status) + "'");
      },
      [&](std::string_view piece) {
        body.append(piece);
        return base::Error();
      });
  if (bad_status) return err;
  if (!err.ok()) return base::Error::Wrap("read latest version failed: ", err);
  return ChooseRelease(body, component_, consts::kVersion);
}

base::Error UpgradeManager::download(const std::string& url, const std::string& archive,
                                     bool* created, std::string* sha256_hex) {
  int fd = -1;
  Cleanup close_file([&] {
    if (fd >= 0) ::close(fd);
  });
  std::shared_ptr<UpgradeFileWriter> writer;
  Sha256 sha256;
  bool responded = false;

  // Errors of the handlers already carry their final text.
  base::Error handler_error;
  auto fail = [&handler_error](base::Error err) {
    handler_error = err;
    return err;
  };
  base::Error err = client_.Get(
      url,
      [&](const HttpResponse& response) {
        responded = true;
        if (response.status != kHttpOk) {
          return fail(base::Error::New("download failed: " + url + ": invalid response code '" +
                                       std::to_string(response.status) + "'"));
        }
        content_length_.store(response.content_length);
        ::unlink(archive.c_str());
        // Exclusive and without following links: TMP is usually shared, and
        // what lands here is installed and run.
        fd = ::open(archive.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0) {
          return fail(base::Error::New("create file failed: open " + archive + ": " +
                                       base::files::ErrnoText(errno)));
        }
        *created = true;
        writer = std::make_shared<UpgradeFileWriter>(fd);
        absl::MutexLock lock(&mu_);
        writer_ = writer;
        return base::Error();
      },
      [&](std::string_view piece) {
        UpgradeFileWriter::WriteResult written = writer->Write(piece);
        sha256.Update(piece.substr(0, written.written));
        if (written.error.ok()) return base::Error();
        return fail(base::Error::Wrap("download failed: ", written.error));
      });
  if (!handler_error.ok()) return handler_error;
  if (!err.ok()) {
    if (!responded) return base::Error::New("download failed: '" + url + "': " + err.message());
    return base::Error::Wrap("download failed: ", err);
  }
  const int to_close = fd;
  fd = -1;
  // A failed close can lose the archive's last bytes.
  if (::close(to_close) != 0) {
    return base::Error::New("download failed: close " + archive + ": " +
                            base::files::ErrnoText(errno));
  }
  *sha256_hex = sha256.HexDigest();
  return base::Error();
}

base::Error UpgradeManager::unpack(const std::string& archive, const std::string& extract_dir,
                                   const std::string& unzip) {
  // Made here, private to this user, rather than by the extractor: in a shared
  // TMP another user could otherwise create it first and change the tree
  // between unpacking and installing.
  if (::mkdir(extract_dir.c_str(), 0700) != 0) {
    return base::Error::New("unzip installation file failed: mkdir " + extract_dir + ": " +
                            base::files::ErrnoText(errno));
  }
  if (!unzip.empty()) {
    std::string stderr_text;
    base::Error err =
        RunCapturingStderr({unzip, "-q", "-o", archive, "-d", extract_dir}, &stderr_text);
    if (!err.ok()) {
      return base::Error::New("unzip installation file failed: " + err.message() + ": " +
                              stderr_text);
    }
    return base::Error();
  }
  if (base::Error err = Unzip(archive, extract_dir).Run(); !err.ok()) {
    return base::Error::Wrap("unzip installation file failed: ", err);
  }
  return base::Error();
}

base::Result<std::vector<std::string>> UpgradeManager::installationEntries(
    const std::string& extract_dir) const {
  const std::string tree = extract_dir + "/tarsk-" + component_;
  std::vector<std::string> entries;
  std::error_code ec;
  for (fs::directory_iterator it(tree, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(it->path().string());
  }
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return base::Error::New("lookup installation files failed: " + ec.message());
  }
  // Installing nothing and restarting the old version is no success.
  if (entries.empty()) {
    return base::Error::New("lookup installation files failed: nothing to install in '" + tree +
                            "'");
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

}  // namespace tarsk::utils
