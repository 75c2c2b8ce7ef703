// The self-upgrade: finds the newest release of a component, downloads its
// archive into the temporary directory, unpacks it and copies the unpacked
// installation tree over the running installation.
//
// The copy goes first into a staging directory inside the installation root
// (.tarsk-upgrade-staging, removed again, and at the next upgrade when a
// crash left it), and each file is then renamed over its place: a crash at
// any instant leaves every installed file whole, the old one or the new one.
//
//   UpgradeManager manager("index", "");  // "" : ask the release service
//   base::Error err = manager.Start();    // blocks; restarts nothing
//
// Temporary paths (TMP is UpgradeSettings::temp_dir, else $TMPDIR, else /tmp):
// the archive is TMP/tarsk-<component>-XXXXXX/<last path element of the
// download address>, in a directory made for it (mode 0700, the file 0600),
// and both are always removed again; the extraction directory is
// TMP/tarsk-<component>-tmp, which must hold one non-empty directory
// tarsk-<component> with the installation tree. It is removed after a
// success, and before unpacking when an earlier failed upgrade left it behind.
//
// Downloaded code is installed and run, so: a release entry that carries a
// "sha256" member is checked against the archive file as written, before
// anything is unpacked; the archive and the extraction directory are created
// afresh (never through a link, private to this user) so that nobody else
// sharing TMP can read or swap what gets installed; and an archive holding
// anything but files and directories (a link above all), or an entry that
// leads out of its directory, is refused whichever extractor runs: checked
// before the system's unzip runs, and what it left checked again before
// anything is installed (see unzip.h).
//
// Thread-safety: Start runs on one thread; IsDownloading, NewVersion and
// Progress may be called from any thread meanwhile. A second Start while one
// runs fails at once.
#ifndef TARSK_UTILS_UPGRADE_MANAGER_H_
#define TARSK_UTILS_UPGRADE_MANAGER_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "base/error.h"
#include "utils/http_client.h"
#include "utils/upgrade_file_writer.h"

namespace tarsk::utils {

// The release-information host this build asks, scheme included (a build
// setting, TARSK_RELEASE_HOST).
std::string_view DefaultReleaseHost();

// "Tarsk-Index/<version>", the User-Agent of every upgrade request.
std::string UpgradeUserAgent();

// The client of the upgrade command: UpgradeUserAgent(), 1800 s in total.
HttpClientOptions DefaultUpgradeHttpOptions();

// Everything Start takes from outside the process's own state, so that tests
// can point it at a local server and a temporary installation.
struct UpgradeSettings {
  // Scheme and host (and port) of the release-information service.
  std::string release_host = std::string(DefaultReleaseHost());
  // "" : $TMPDIR, or /tmp when that is empty.
  std::string temp_dir;
  HttpClientOptions http = DefaultUpgradeHttpOptions();
  // Finds a program ("unzip", "cp") to run; empty: along PATH only.
  std::function<base::Result<std::string>(std::string_view name)> look_path;
  // The running executable; the installation root is the parent of its directory.
  std::function<base::Result<std::string>()> executable_path;
  // Whether the unpacked tree is copied over the installation; nullopt: unless
  // consts::IsTesting (a development build never overwrites itself).
  std::optional<bool> install;
};

// Start's error when the release information offers nothing newer than this
// build for the component ("no latest version to download"): the node is up
// to date. Recognise it with Is(); a newer entry without an address fails
// with the same text but is not this error.
const base::Error& NoNewerRelease();

// One release entry of the release information.
struct ReleaseChoice {
  std::string version;
  std::string url;     // data.host + the entry's url
  std::string sha256;  // lower-case hex, "" when the entry has none
};

// Picks the release to install from the body of a release-information reply
// for `component`, newer than `current_version`. The errors are Start's.
base::Result<ReleaseChoice> ChooseRelease(std::string_view body, std::string_view component,
                                          std::string_view current_version);

class UpgradeManager {
 public:
  // `download_url`: the archive to install; "" asks the release service.
  UpgradeManager(std::string component, std::string download_url, UpgradeSettings settings = {});
  UpgradeManager(const UpgradeManager&) = delete;
  UpgradeManager& operator=(const UpgradeManager&) = delete;

  // Downloads, unpacks and installs; blocks until done. Every failure is one
  // error whose text says which step failed.
  base::Error Start();

  bool IsDownloading() const { return downloading_.load(); }
  // The version chosen from the release information; "" until then, and for
  // an explicit download address.
  std::string NewVersion() const;
  // Fraction of the announced length written so far; -1 before the download
  // response and whenever the server announced no length.
  float Progress() const;
  // After a Start that installed: the version installed, the release
  // information's, else what the installed executable says with "-v" (asked
  // for at most a few seconds); "" when neither tells, or nothing was
  // installed.
  std::string InstalledVersion() const;

  // Where Start keeps its files (see the top of this file).
  std::string TempDir() const;
  std::string ExtractDir() const;

 private:
  base::Error run();
  base::Result<ReleaseChoice> findRelease();
  // Downloads `url` into a new private directory under TMP and returns the
  // archive's path. Sets *download_dir once that directory exists (it is then
  // the caller's to remove, with the archive).
  base::Result<std::string> download(const std::string& url, std::string* download_dir);
  // `unzip`: the program's path, "" for the built-in extractor.
  base::Error unpack(const std::string& archive, const std::string& extract_dir,
                     const std::string& unzip);
  // The paths directly inside the unpacked tarsk-<component>, in name order.
  base::Result<std::vector<std::string>> installationEntries(const std::string& extract_dir) const;

  const std::string component_;
  const std::string download_url_;
  UpgradeSettings settings_;
  HttpClient client_;

  std::atomic<bool> downloading_{false};
  std::atomic<int64_t> content_length_{-1};
  mutable absl::Mutex mu_;
  std::string new_version_ ABSL_GUARDED_BY(mu_);
  std::string installed_version_ ABSL_GUARDED_BY(mu_);
  std::shared_ptr<const UpgradeFileWriter> writer_ ABSL_GUARDED_BY(mu_);
};

// The last path element of a download address (query and fragment left
// out), or `fallback` when there is none that names a file.
std::string ArchiveFileName(std::string_view url, std::string_view fallback);

}  // namespace tarsk::utils

#endif  // TARSK_UTILS_UPGRADE_MANAGER_H_
