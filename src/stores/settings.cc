#include "stores/settings.h"

#include <yaml-cpp/yaml.h>

#include "base/files.h"

namespace tarsk::stores {

namespace {

constexpr const char* kDropKey = "local.dropExpiredInCompaction";
constexpr const char* kPeriodKey = "local.periodicCompactionSeconds";

std::string DefaultText() {
  const StoreSettings d;
  return std::string("# Expired holders are dropped while the store compacts its files.\n") +
         kDropKey + ": " + (d.shards.drop_expired_in_compaction ? "true" : "false") + "\n" +
         "# Files untouched this many seconds are compacted anyway (0: never on that account).\n" +
         kPeriodKey + ": " + std::to_string(d.shards.periodic_compaction_seconds) + "\n";
}

}  // namespace

base::Result<StoreSettings> LoadSettings(const std::string& configs_dir) {
  const std::string path = configs_dir + "/" + kSettingsFile;
  StoreSettings settings;
  base::Result<std::string> in = base::files::ReadOrCreateFile(path, DefaultText(), 0644);
  if (!in.ok()) return in.error();
  try {
    YAML::Node root = YAML::Load(*in);
    if (!root || root.IsNull()) return settings;
    if (!root.IsMap()) return base::Error::New(path + ": the document is not a mapping");
    if (YAML::Node drop = root[kDropKey]; drop && !drop.IsNull()) {
      bool value = false;
      if (!drop.IsScalar() || !YAML::convert<bool>::decode(drop, value)) {
        return base::Error::New(path + ": invalid '" + kDropKey + "': expected true or false");
      }
      settings.shards.drop_expired_in_compaction = value;
    }
    if (YAML::Node period = root[kPeriodKey]; period && !period.IsNull()) {
      const std::string& text = period.IsScalar() ? period.Scalar() : std::string();
      bool ok = !text.empty() && text.size() <= 12;
      for (char c : text) ok = ok && c >= '0' && c <= '9';
      if (!ok) {
        return base::Error::New(path + ": invalid '" + kPeriodKey +
                                "': expected a whole number of seconds");
      }
      settings.shards.periodic_compaction_seconds = std::stoull(text);
    }
  } catch (const YAML::Exception& e) {
    return base::Error::New(path + ": " + e.what());
  }
  return settings;
}

}  // namespace tarsk::stores
