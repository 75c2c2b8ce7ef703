/*
 * Runs an upgrade as one blocking sequence: choose a release, download its archive, compare the
 * digest if one is known, unpack, list the unpacked entries and copy them over the installation.
 * An error in a step ends the run, and the installation is written only by the final copy. Start
 * admits one run at a time through an atomic flag; other threads follow it through atomics and
 * fields guarded by a mutex. A scope guard removes the downloaded archive on success and failure
 * alike, while the extraction directory of a failed run stays until the next one.
 */
#include "utils/upgrade_manager.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "absl/cleanup/cleanup.h"
#include "absl/strings/ascii.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_replace.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "base/bootstrap.h"
#include "base/files.h"
#include "base/maps.h"
#include "base/strings.h"
#include "consts/consts.h"
#include "encrypt/sha256.h"
#include "exec/exec.h"
#include "exec/run.h"
#include "fsutils/move_tree.h"
#include "utils/unzip.h"

#ifndef TARSK_RELEASE_HOST
#error "TARSK_RELEASE_HOST must name the release-information host"
#endif

namespace tarsk::utils {
namespace {

namespace fs = std::filesystem;

// findRelease fills in the three placeholders; the version sent is that of the running build.
constexpr char kReleasePath[] = "/api/boot/versions?os=${os}&arch=${arch}&version=${version}";
constexpr char kBuildOs[] = "linux";
constexpr char kBuildArch[] = "amd64";
constexpr long kHttpOk = 200;

// Where the new tree is copied before it is moved into place: inside the
// installation root, so that every move is a rename within one file system.
constexpr char kStagingDir[] = ".tarsk-upgrade-staging";
constexpr size_t kReadChunk = 64 * 1024;
// How long, and for how much, an installed executable is asked its version.
constexpr absl::Duration kVersionWait = absl::Seconds(5);
// Tested before each read of up to 512 bytes, so the collected text can end slightly above it, at
// no more than 4095 + 512 = 4607 bytes.
constexpr size_t kMaxVersionOutput = 4096;

// Copies `entries` (with `cp`, as "cp -R -f ENTRY DIR") into a staging
// directory of `root` and then moves them into place. A staging directory left
// by an upgrade that did not finish is removed first.
base::Error Install(const std::vector<std::string>& entries, const std::string& root,
                    const std::string& cp) {
  const std::string staging = root + "/" + kStagingDir;
  std::error_code ec;
  fs::remove_all(staging, ec);
  if (ec) return base::Error::New("remove " + staging + ": " + ec.message());
  // mkdir fails on an existing name, so the copy starts in a directory that is new and empty.
  if (::mkdir(staging.c_str(), 0700) != 0) {
    return base::Error::New("mkdir " + staging + ": " + base::files::ErrnoText(errno));
  }
  // Every entry is copied before the first one is moved. A full disk or an unreadable file
  // therefore shows up here, while the installed files are still untouched.
  for (const std::string& entry : entries) {
    const std::vector<std::string> argv = {cp, "-R", "-f", entry, staging};
    std::string stderr_text;
    if (base::Error err = exec::Run(argv, &stderr_text); !err.ok()) {
      return base::Error::New("'" + absl::StrJoin(argv, " ") + "': " + stderr_text);
    }
  }
  if (base::Error err = fsutils::MoveTreeIntoPlace(staging, root); !err.ok()) return err;
  // The new tree is already in place, so a failure to remove the staging directory is not
  // reported; the next Install removes it or stops there.
  fs::remove_all(staging, ec);
  return base::Error();
}

// SHA-256 of the file at `path`, read back from the disk.
base::Result<std::string> FileSha256(const std::string& path) {
  // O_NOFOLLOW makes the open fail if the last path element is a symbolic link.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return base::Error::New("open " + path + ": " + base::files::ErrnoText(errno));
  absl::Cleanup close_file = [fd] { ::close(fd); };
  encrypt::Sha256 sum;
  std::vector<char> buffer(kReadChunk);
  while (true) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    // A signal that interrupts the read is no file error; the same read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Error::New("read " + path + ": " + base::files::ErrnoText(errno));
    if (n == 0) break;
    sum.Update(std::string_view(buffer.data(), static_cast<size_t>(n)));
  }
  return sum.HexDigest();
}

// The version `exe -v` tells ("<product> v<version> (build: ...)"), or ""
// when it tells none within kVersionWait.
std::string VersionOf(const std::string& exe) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return "";
  absl::Cleanup close_read = [&] { ::close(pipe_fds[0]); };
  // The parent's copy of the write end is closed right after the spawn. While it stayed open, read
  // would not report end of file when the child exits, and the loop below would wait out the whole
  // deadline.
  base::Result<pid_t> child = exec::Spawn({exe, "-v"}, {.stdout_fd = pipe_fds[1]});
  ::close(pipe_fds[1]);
  if (!child.ok()) return "";
  std::string out;
  const absl::Time deadline = absl::Now() + kVersionWait;
  while (out.size() < kMaxVersionOutput) {
    // The remaining time is computed anew on each pass, so a program that prints slowly cannot
    // stretch the wait beyond the one deadline.
    const int64_t left = absl::ToInt64Milliseconds(deadline - absl::Now());
    pollfd pfd{.fd = pipe_fds[0], .events = POLLIN, .revents = 0};
    if (left <= 0 || ::poll(&pfd, 1, static_cast<int>(left)) <= 0) break;
    char buffer[512];
    const ssize_t n = ::read(pipe_fds[0], buffer, sizeof(buffer));
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  // Ends one that still runs; one that ended is not reaped yet, so its pid
  // is still its own.
  ::kill(*child, SIGKILL);
  (void)exec::Wait(*child);  // how it ended does not change what it said
  const std::string prefix = std::string(consts::kProduct) + " v";
  if (!out.starts_with(prefix)) return "";
  // With a product named "P", the output "P v1.4.2 (build: 7)" has a prefix of 3 characters and
  // its next space at index 8, which gives the 5 characters "1.4.2". Without a space or newline
  // the rest of the output is taken.
  const size_t end = out.find_first_of(" \n", prefix.size());
  return out.substr(prefix.size(), end == std::string::npos ? end : end - prefix.size());
}

}  // namespace

std::string_view DefaultReleaseHost() { return TARSK_RELEASE_HOST; }

const base::Error& NoNewerRelease() {
  // Allocated once and never destroyed, so the reference stays valid even for code that runs
  // during program exit.
  static const base::Error* const kError = new base::Error(
      base::Error::New("no latest version to download"));
  return *kError;
}

std::string UpgradeUserAgent() { return "Tarsk-Index/" + std::string(consts::kVersion); }

HttpClientOptions DefaultUpgradeHttpOptions() {
  return HttpClientOptions{.user_agent = UpgradeUserAgent(), .timeout = std::chrono::seconds(1800)};
}

std::string ArchiveFileName(std::string_view url, std::string_view fallback) {
  // The query and fragment go first because they may contain slashes: "/rel/t.zip?k=a/b" must give
  // "t.zip", not "b". When neither is present, find_first_of returns npos and substr keeps the
  // whole text.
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
  // This is the service's own code inside the JSON body, separate from the HTTP status that
  // findRelease has checked. On a refusal the service's message becomes the error text.
  if (reply.GetInt("code") != kHttpOk) return base::Error::New(reply.GetString("message"));

  base::maps::Map data = reply.GetMap("data").value_or(base::maps::Map());
  const std::string host = data.GetString("host");
  // The first entry in the reply's order that matches the component and is newer wins, not the
  // highest one: with 1.2.0 running and 1.3.0 listed before 1.4.0, 1.3.0 is chosen. An equal
  // version compares as 0 and is skipped.
  for (const base::maps::Value& item : data.GetSlice("versions")) {
    base::maps::Map entry(item);
    if (!entry.Has("version") || entry.GetString("code") != component) continue;
    const std::string version = entry.GetString("version");
    if (base::strings::VersionCompare(version, current_version) <= 0) continue;
    const std::string url = entry.GetString("url");
    if (url.empty()) return base::Error::New(NoNewerRelease().message());
    // Host and address are joined without a separator, so the slash between them has to come from
    // the reply. The digest is lower-cased because run compares it as plain text.
    return ReleaseChoice{.version = version,
                         .url = host + url,
                         .sha256 = absl::AsciiStrToLower(entry.GetString("sha256"))};
  }
  return NoNewerRelease();
}

// The client is built from settings_, not from the parameter, which has been moved from by then.
// This relies on settings_ being declared before client_.
UpgradeManager::UpgradeManager(std::string component, std::string download_url,
                               UpgradeSettings settings)
    : component_(std::move(component)),
      download_url_(std::move(download_url)),
      settings_(std::move(settings)),
      client_(settings_.http) {
  if (!settings_.look_path) {
    settings_.look_path = [](std::string_view name) {
      // PATH is read at each lookup, not at construction; an unset PATH counts as empty.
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

std::string UpgradeManager::InstalledVersion() const {
  absl::MutexLock lock(&mu_);
  return installed_version_;
}

float UpgradeManager::Progress() const {
  const int64_t length = content_length_.load();
  // Also keeps an announced length of 0 from becoming a division by zero.
  if (length <= 0) return -1;
  absl::MutexLock lock(&mu_);
  if (writer_ == nullptr) return -1;
  // For example, 512 bytes written of 2048 announced give 0.25. The mutex protects the pointer
  // only; the count behind it is atomic, so the downloading thread can keep writing meanwhile.
  return static_cast<float>(static_cast<double>(writer_->TotalWritten()) /
                            static_cast<double>(length));
}

std::string UpgradeManager::TempDir() const {
  if (!settings_.temp_dir.empty()) return settings_.temp_dir;
  const char* env = std::getenv("TMPDIR");
  return env != nullptr && *env != '\0' ? env : "/tmp";
}

std::string UpgradeManager::ExtractDir() const {
  // The name is the same for every run, which is how a later run finds and removes what a failed
  // one left.
  return TempDir() + "/tarsk-" + component_ + "-tmp";
}

base::Error UpgradeManager::Start() {
  // exchange tests and sets the flag in one step, so of two simultaneous callers only one gets
  // through. The refused caller returns before the guard below exists and so cannot clear the flag
  // of the run in progress.
  if (downloading_.exchange(true)) return base::Error::New("another process is running");
  absl::Cleanup done = [this] { downloading_.store(false); };
  return run();
}

base::Error UpgradeManager::run() {
  // Clears what the previous run published, so that watchers do not take its version or progress
  // for this run's.
  content_length_.store(-1);
  {
    absl::MutexLock lock(&mu_);
    new_version_.clear();
    installed_version_.clear();
    writer_.reset();
  }

  // Both programs are looked up before anything is downloaded. A missing cp ends the run here,
  // while a missing unzip only selects the built-in extractor.
  base::Result<std::string> unzip = settings_.look_path("unzip");
  base::Result<std::string> cp = settings_.look_path("cp");
  if (!cp.ok()) return base::Error::New("can not find 'cp' command");

  std::string url = download_url_;
  std::string want_sha256;
  // An explicit address skips the release information, so NewVersion stays empty and there is no
  // digest to compare.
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

  // The archive's own directory, made by download; removed with it.
  std::string download_dir;
  // Captures download_dir by reference because download fills it in later, and does so even when
  // it then fails; a partial archive is removed as well.
  absl::Cleanup remove_download = [&] {
    std::error_code ec;
    if (!download_dir.empty()) fs::remove_all(download_dir, ec);
  };
  base::Result<std::string> archive = download(url, &download_dir);
  if (!archive.ok()) return archive.error();
  if (!want_sha256.empty()) {
    // Over the file as it is now, which is what gets unpacked, not over what
    // arrived: nobody else can enter its directory, so it stays this file.
    base::Result<std::string> got_sha256 = FileSha256(*archive);
    if (!got_sha256.ok()) return base::Error::Wrap("checksum failed: ", got_sha256.error());
    if (want_sha256 != *got_sha256) {
      return base::Error::New("checksum mismatch: release information says sha256 '" +
                              want_sha256 + "', the download has '" + *got_sha256 + "'");
    }
  }

  const std::string extract_dir = ExtractDir();
  std::error_code ec;
  // Only a directory is cleared away. Anything else under this name stays and makes the mkdir in
  // unpack fail.
  if (fs::is_directory(extract_dir, ec)) {
    fs::remove_all(extract_dir, ec);
    if (ec) {
      return base::Error::New("remove old dir '" + extract_dir + "' failed: " + ec.message());
    }
  }
  if (base::Error err = unpack(*archive, extract_dir, unzip.ok() ? *unzip : ""); !err.ok()) {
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

  // With installing turned off, the steps before it still run and Start succeeds, but
  // InstalledVersion stays empty.
  if (settings_.install.value_or(!consts::IsTesting)) {
    if (base::Error err = Install(*entries, *root, *cp); !err.ok()) {
      return base::Error::Wrap("overwrite installation files failed: ", err);
    }
    // Both calls come before the lock: NewVersion takes mu_ itself, and absl::Mutex is not
    // reentrant, so calling it under the lock would deadlock. VersionOf can take seconds, during
    // which Progress and the getters would block.
    std::string version = NewVersion();
    if (version.empty()) version = VersionOf(*exe);
    absl::MutexLock lock(&mu_);
    installed_version_ = std::move(version);
  }

  fs::remove_all(extract_dir, ec);
  return base::Error();
}

base::Result<ReleaseChoice> UpgradeManager::findRelease() {
  const std::string url = absl::StrReplaceAll(
      settings_.release_host + kReleasePath,
      {{"${os}", kBuildOs}, {"${arch}", kBuildArch}, {"${version}", std::string(consts::kVersion)}});
  if (base::Error err = ValidateUrl(url); !err.ok()) {
    return base::Error::Wrap("create url request failed: ", err);
  }

  std::string body;
  // Tells the status handler's error, whose text is complete, from other failures of the request,
  // which still need the prefix.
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

base::Result<std::string> UpgradeManager::download(const std::string& url,
                                                   std::string* download_dir) {
  int fd = -1;
  // Covers the early returns; fd is captured by reference, and -1 means there is nothing to close.
  absl::Cleanup close_file = [&] {
    if (fd >= 0) ::close(fd);
  };
  std::shared_ptr<UpgradeFileWriter> writer;
  std::string archive;

  // Errors of the handlers already carry their final text.
  base::Error handler_error;
  auto fail = [&handler_error](base::Error err) {
    handler_error = err;
    return err;
  };
  // The response handler creates the writer that the piece handler uses, so it has to succeed
  // before the first piece arrives.
  base::Error err = client_.Get(
      url,
      [&](const HttpResponse& response) {
        if (response.status != kHttpOk) {
          return fail(base::Error::New("download failed: " + url + ": invalid response code '" +
                                       std::to_string(response.status) + "'"));
        }
        // Until writer_ is set below, Progress still answers -1, so a known length alone does not
        // show as progress.
        content_length_.store(response.content_length);
        // TMP is usually shared and what lands here is installed and run: a
        // directory of this user's alone (0700), so nobody else can replace
        // the file between its check and its unpacking, and the file itself
        // readable by this user only.
        std::string dir = TempDir() + "/tarsk-" + component_ + "-XXXXXX";
        // mkdtemp replaces the X characters inside dir itself. download_dir is set only after it
        // succeeds, so run never tries to remove the unfilled pattern.
        if (::mkdtemp(dir.data()) == nullptr) {
          return fail(base::Error::New("create file failed: mkdtemp " + dir + ": " +
                                       base::files::ErrnoText(errno)));
        }
        *download_dir = dir;
        archive = dir + "/" + ArchiveFileName(url, "tarsk-" + component_ + ".zip");
        fd = ::open(archive.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
          return fail(base::Error::New("create file failed: open " + archive + ": " +
                                       base::files::ErrnoText(errno)));
        }
        writer = std::make_shared<UpgradeFileWriter>(fd);
        // Shared ownership lets Progress keep reading the count after download has returned and
        // the descriptor is closed.
        absl::MutexLock lock(&mu_);
        writer_ = writer;
        return base::Error();
      },
      [&](std::string_view piece) {
        UpgradeFileWriter::WriteResult written = writer->Write(piece);
        if (written.error.ok()) return base::Error();
        return fail(base::Error::Wrap("download failed: ", written.error));
      });
  if (!handler_error.ok()) return handler_error;
  if (!err.ok()) {
    // An empty archive path means the response handler never got as far as naming the file, so the
    // message gives the address instead.
    if (archive.empty()) return base::Error::New("download failed: '" + url + "': " + err.message());
    return base::Error::Wrap("download failed: ", err);
  }
  // The guard is disarmed before the explicit close. A second close of the same number could hit a
  // file that another thread has opened in between.
  const int to_close = fd;
  fd = -1;
  // A failed close can lose the archive's last bytes.
  if (::close(to_close) != 0) {
    return base::Error::New("download failed: close " + archive + ": " +
                            base::files::ErrnoText(errno));
  }
  return archive;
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
    // The program restores links; what it is not given, it cannot make.
    if (base::Error err = Unzip(archive, extract_dir).Check(); !err.ok()) {
      return base::Error::Wrap("unzip installation file failed: ", err);
    }
    // The -o option stops unzip from asking before it overwrites, for instance when an archive
    // names a file twice; nobody is there to answer.
    std::string stderr_text;
    base::Error err =
        exec::Run({unzip, "-q", "-o", archive, "-d", extract_dir}, &stderr_text);
    if (!err.ok()) {
      return base::Error::New("unzip installation file failed: " + err.message() + ": " +
                              stderr_text);
    }
  } else if (base::Error err = Unzip(archive, extract_dir).Run(); !err.ok()) {
    return base::Error::Wrap("unzip installation file failed: ", err);
  }
  // Whatever the extractor made of the archive, only files and directories
  // are installed.
  if (base::Error err = CheckExtractedTree(extract_dir); !err.ok()) {
    return base::Error::Wrap("unzip installation file failed: ", err);
  }
  return base::Error();
}

base::Result<std::vector<std::string>> UpgradeManager::installationEntries(
    const std::string& extract_dir) const {
  const std::string tree = extract_dir + "/tarsk-" + component_;
  std::vector<std::string> entries;
  std::error_code ec;
  // A failure to open or advance sets ec and ends the loop, so the check after it covers both.
  for (fs::directory_iterator it(tree, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(it->path().string());
  }
  // A missing tree falls through to the check for no entries, so it gives the same error as an
  // empty one.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return base::Error::New("lookup installation files failed: " + ec.message());
  }
  // Installing nothing and restarting the old version is no success.
  if (entries.empty()) {
    return base::Error::New("lookup installation files failed: nothing to install in '" + tree +
                            "'");
  }
  // Directory iteration has no specified order; sorting makes the copy order, and thus the first
  // failure reported, repeatable.
  std::sort(entries.begin(), entries.end());
  return entries;
}

}  // namespace tarsk::utils
