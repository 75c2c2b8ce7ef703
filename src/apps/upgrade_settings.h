// configs/upgrade.yaml under the node's root: where "tarsk-index upgrade"
// asks for releases and whom it trusts there, for operators who publish
// releases on a server of their own (scripts/release.sh):
//
//   upgrade.releaseHost: ""   # https://HOST[:PORT]; "": the build's (TARSK_RELEASE_HOST)
//   upgrade.caFile: ""        # certificates (PEM) to trust instead of the system's;
//                             # a relative path is taken from configs/
//
// Certificates are verified either way; the file only chooses whom to trust,
// and only whoever may write the root (and so its executable) can change it.
//
// Thread-safety: stateless.
#ifndef TARSK_APPS_UPGRADE_SETTINGS_H_
#define TARSK_APPS_UPGRADE_SETTINGS_H_

#include <string>

#include "base/error.h"
#include "utils/upgrade_manager.h"

namespace tarsk::apps {

inline constexpr const char* kUpgradeSettingsFile = "upgrade.yaml";

// Reads <configs_dir>/upgrade.yaml, writing it with its defaults when it is
// missing, and applies what it sets to `settings` (an empty value leaves the
// setting as it is). Without the directory nothing is read or written.
// Errors name the file and the key; a key given twice or unknown is one too.
base::Error LoadUpgradeSettings(const std::string& configs_dir, utils::UpgradeSettings* settings);

}  // namespace tarsk::apps

#endif  // TARSK_APPS_UPGRADE_SETTINGS_H_
