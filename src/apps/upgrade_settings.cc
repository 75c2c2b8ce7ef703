#include "apps/upgrade_settings.h"

#include <yaml-cpp/yaml.h>

#include <string_view>

#include "base/files.h"
#include "settingsfile/settings_file.h"

namespace tarsk::apps {
namespace {

constexpr const char* kReleaseHostKey = "upgrade.releaseHost";
constexpr const char* kCaFileKey = "upgrade.caFile";
// A misspelt key would quietly send the upgrade to the build's host.
constexpr std::string_view kKnownKeys[] = {kReleaseHostKey, kCaFileKey};

std::string DefaultText() {
  return std::string(
             "# Where \"tarsk-index upgrade\" asks for releases: https://HOST[:PORT]\n"
             "# (\"\": the build's host, ") +
         std::string(utils::DefaultReleaseHost()) + ").\n" + kReleaseHostKey +
         ": \"\"\n"
         "# Certificates (PEM) of the authorities to trust for it instead of the\n"
         "# system's; a relative path is taken from this directory (\"\": the system's).\n" +
         kCaFileKey + ": \"\"\n";
}

// Only a scheme and an authority: the request path is the node's to add, and
// user names or passwords have no place in a host.
bool IsReleaseHost(const std::string& url) {
  constexpr std::string_view kScheme = "https://";
  if (!url.starts_with(kScheme) || url.size() == kScheme.size()) return false;
  return url.find_first_of("/?#@ \t", kScheme.size()) == std::string::npos;
}

}  // namespace

base::Error LoadUpgradeSettings(const std::string& configs_dir, utils::UpgradeSettings* settings) {
  // A root without configs/ runs no node yet; an upgrade of it needs no file.
  if (!base::files::Exists(configs_dir)) return base::Error();
  const std::string path = configs_dir + "/" + kUpgradeSettingsFile;
  base::Result<std::string> in = base::files::ReadOrCreateFile(path, DefaultText(), 0644);
  if (!in.ok()) return in.error();
  auto invalid = [&path](const char* key, const std::string& why) {
    return base::Error::New(path + ": invalid '" + key + "': " + why);
  };
  base::Result<YAML::Node> loaded = settingsfile::Load(path, *in, kKnownKeys);
  if (!loaded.ok()) return loaded.error();
  std::string host, ca_file;
  try {
    const YAML::Node& root = *loaded;
    if (YAML::Node node = root[kReleaseHostKey]; node && !node.IsNull()) {
      if (!node.IsScalar()) return invalid(kReleaseHostKey, "expected a text");
      host = node.Scalar();
    }
    if (YAML::Node node = root[kCaFileKey]; node && !node.IsNull()) {
      if (!node.IsScalar()) return invalid(kCaFileKey, "expected a path");
      ca_file = node.Scalar();
    }
  } catch (const YAML::Exception& e) {
    return base::Error::New(path + ": " + e.what());
  }
  if (!host.empty() && !IsReleaseHost(host)) {
    return invalid(kReleaseHostKey, "expected https://HOST[:PORT], got '" + host + "'");
  }
  if (!ca_file.empty() && !ca_file.starts_with('/')) ca_file = configs_dir + "/" + ca_file;
  // Told here rather than as a failed handshake later.
  if (!ca_file.empty() && !base::files::Exists(ca_file)) {
    return invalid(kCaFileKey, "no file at '" + ca_file + "'");
  }
  if (!host.empty()) settings->release_host = host;
  if (!ca_file.empty()) settings->http.ca_file = ca_file;
  return base::Error();
}

}  // namespace tarsk::apps
