/*
 * Reads, checks and writes the connection settings, and holds the process-wide configuration
 * directory. LoadAPIConfig reads the whole file into memory, has ParseAPIConfig turn it into a
 * record and then runs Init on it. Parsing judges only the shape of values, so a missing field
 * passes there and is caught by Init. The directory is kept apart from this path: LoadAPIConfig
 * takes its directory as an argument and doesn't consult ConfigDir.
 */
#include "configs/api_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/files.h"

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "settingsfile/settings_file.h"

namespace tarsk::configs {
namespace {

using base::Error;
using base::Result;

// Shared by WriteFile and ParseAPIConfig, so that what one writes the other finds.
constexpr const char* kKeyEndpoints = "rpc.endpoints";
constexpr const char* kKeyDisableUpdate = "rpc.disableUpdate";
constexpr const char* kKeyNodeId = "nodeId";
constexpr const char* kKeySecret = "secret";

Error Invalid(std::string_view key, std::string_view expected) {
  // Never quote the value: it may be the secret.
  return Error::New("invalid '" + std::string(key) + "': expected " + std::string(expected));
}

// A scalar as its text; null as empty.
Error ReadText(const YAML::Node& node, std::string_view key, std::string* out) {
  // A missing key leaves `*out` as it was, so the field stays empty and Init reports it.
  if (!node || node.IsNull()) return Error();
  if (!node.IsScalar()) return Invalid(key, "a string");
  *out = node.Scalar();
  return Error();
}

// Takes the error number as an argument because a later call, such as close, may overwrite errno.
Error SysError(std::string_view what, const std::string& path, int err) {
  return Error::New(std::string(what) + " '" + path + "' failed: " + base::files::ErrnoText(err));
}

absl::Mutex dir_mu;
// Never freed, so the string outlives static destruction at exit.
std::string* config_dir ABSL_GUARDED_BY(dir_mu) = new std::string();

}  // namespace

Error APIConfig::Init() const {
  if (RPCEndpoints.empty()) return Error::New("no valid 'rpc.endpoints'");
  if (NodeId.empty()) return Error::New("'nodeId' required");
  if (Secret.empty()) return Error::New("'secret' required");
  return Error();
}

Error APIConfig::WriteFile(const std::string& path) const {
  YAML::Emitter out;
  out << YAML::BeginMap;
  out << YAML::Key << kKeyEndpoints << YAML::Value << YAML::Flow << YAML::BeginSeq;
  for (const std::string& endpoint : RPCEndpoints) out << endpoint;
  out << YAML::EndSeq;
  out << YAML::Key << kKeyDisableUpdate << YAML::Value << RPCDisableUpdate;
  // Quoted so that an identifier or secret that looks like a number or a boolean
  // is read back as text by any YAML reader.
  out << YAML::Key << kKeyNodeId << YAML::Value << YAML::DoubleQuoted << NodeId;
  out << YAML::Key << kKeySecret << YAML::Value << YAML::DoubleQuoted << Secret;
  out << YAML::EndMap;
  // The emitter remembers a failure, so one check after the last item covers all of them.
  if (!out.good()) return Error::New("encode yaml failed: " + out.GetLastError());
  std::string text = std::string(out.c_str()) + "\n";

  return base::files::WriteFileAtomic(path, text, 0600);
}

Result<APIConfig> ParseAPIConfig(std::string_view yaml, std::string_view path) {
  APIConfig config;
  try {
    YAML::Node root = YAML::Load(std::string(yaml));
    // An empty document gives a default record, not an error; LoadAPIConfig then fails in Init on
    // the missing endpoints.
    if (!root || root.IsNull()) return config;
    if (!root.IsMap()) return Error::New("yaml: the document is not a mapping");
    // Other keys are the control plane's tooling's own, but a key given twice
    // would have the first of them in force without a word.
    if (Error err = settingsfile::CheckKeys(path, root, {}, settingsfile::UnknownKeys::kIgnore);
        !err.ok()) {
      return err;
    }
    // Looked up through a const reference, a missing key gives a node that tests false and the
    // tree isn't touched.
    const YAML::Node& croot = root;

    YAML::Node endpoints = croot[kKeyEndpoints];
    if (endpoints && !endpoints.IsNull()) {
      if (!endpoints.IsSequence()) return Invalid(kKeyEndpoints, "a sequence of strings");
      for (const YAML::Node& item : endpoints) {
        // A null item, as in [~], is not a scalar and fails here, while a null in place of the
        // whole list counts as absent.
        if (!item.IsScalar()) return Invalid(kKeyEndpoints, "a sequence of strings");
        config.RPCEndpoints.push_back(item.Scalar());
      }
    }

    YAML::Node disable = croot[kKeyDisableUpdate];
    if (disable && !disable.IsNull()) {
      bool value = false;
      // decode reports a bad value by returning false, so the error can name the key instead of
      // coming from a YAML exception.
      if (!disable.IsScalar() || !YAML::convert<bool>::decode(disable, value)) {
        return Invalid(kKeyDisableUpdate, "a boolean");
      }
      config.RPCDisableUpdate = value;
    }

    if (Error err = ReadText(croot[kKeyNodeId], kKeyNodeId, &config.NodeId); !err.ok()) return err;
    if (Error err = ReadText(croot[kKeySecret], kKeySecret, &config.Secret); !err.ok()) return err;
  } catch (const YAML::Exception& e) {
    // Parser messages name a position and the syntax problem, not the text.
    return Error::New(e.what());
  }
  return config;
}

Result<APIConfig> LoadAPIConfig(const std::string& configs_dir) {
  // A list so that older file names can be accepted again without restructuring.
  static constexpr std::string_view kCandidates[] = {kAPIConfigFile};
  for (std::string_view name : kCandidates) {
    std::string path = configs_dir + "/" + std::string(name);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      // Only a file that doesn't exist moves on to the next name; another failure, such as denied
      // permission, is returned at once.
      if (errno == ENOENT) continue;
      return SysError("open", path, errno);
    }
    std::string data;
    char buf[4096];
    while (true) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        // Saved before close, which may change errno.
        int err = errno;
        ::close(fd);
        return SysError("read", path, err);
      }
      if (n == 0) break;
      data.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);

    Result<APIConfig> config = ParseAPIConfig(data, path);
    if (!config.ok()) return config.error();
    if (Error err = config->Init(); !err.ok()) return Error::Wrap("init error: ", err);
    return config;
  }
  return Error::New("no config file '" + std::string(kAPIConfigFile) + "' found");
}

void SetConfigDir(std::string dir) {
  absl::MutexLock lock(&dir_mu);
  *config_dir = std::move(dir);
}

std::string ConfigDir() {
  absl::MutexLock lock(&dir_mu);
  // Copied while the lock is held, so the caller keeps no reference to the guarded string.
  return *config_dir;
}

std::optional<std::string> SecretFileExposed(const std::string& path) {
  struct stat st {};
  // 077 selects the group and other bits: 0640 leaves 040 and is reported, 0600 leaves 0 and is
  // not.
  if (::stat(path.c_str(), &st) != 0 || (st.st_mode & 077) == 0) return std::nullopt;
  // 07777 masks the mode to four octal digits at most, which fit in the buffer with the
  // terminator.
  char mode[8];
  std::snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return path + " holds the node's secret and users other than its owner may read it (mode " +
         mode + "); chmod 600 it";
}

}  // namespace tarsk::configs
