// Every node-local settings file refuses a key given twice and, but for the
// one the control plane's tooling writes, an unknown key, naming the file and
// the key; either is an error the node's start (or the command) ends on.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "apps/upgrade_settings.h"
#include "configs/api_config.h"
#include "guard/settings.h"
#include "metrics/metrics.h"
#include "settingsfile/settings_file.h"
#include "stores/settings.h"
#include "test_support/temp_dir.h"

namespace tarsk::settingsfile {
namespace {

using test_support::TempDir;

// Reads the file of that name in `dir` as the node does.
const std::map<std::string, std::function<base::Error(const std::string& dir)>>& Loaders() {
  static const auto* loaders =
      new std::map<std::string, std::function<base::Error(const std::string& dir)>>{
          {"security.yaml", [](const std::string& dir) {
             return guard::LoadSettings(dir, dir).error();
           }},
          {"store.yaml", [](const std::string& dir) { return stores::LoadSettings(dir).error(); }},
          {"metrics.yaml",
           [](const std::string& dir) { return metrics::LoadSettings(dir).error(); }},
          {"upgrade.yaml",
           [](const std::string& dir) {
             utils::UpgradeSettings settings;
             return apps::LoadUpgradeSettings(dir, &settings);
           }},
          {"api_index.yaml",
           [](const std::string& dir) { return configs::LoadAPIConfig(dir).error(); }},
      };
  return *loaders;
}

TEST(NodeSettingsFilesTest, AKeyGivenTwiceOrUnknownIsRefusedNamingFileAndKey) {
  const std::string api = "rpc.endpoints: [http://127.0.0.1:1]\nsecret: s\n";
  struct Case {
    std::string file, text, key;
    const char* problem;  // "twice", "unknown", or "" when the file loads
  } cases[] = {
      {"security.yaml", "allow: []\nregister.ownAddressOnly: false\nallow: []\n", "allow", "twice"},
      {"security.yaml", "limits.maxConnection: 100\n", "limits.maxConnection", "unknown"},
      {"store.yaml", "queue.maxMiB: 64\nqueue.maxMiB: 128\n", "queue.maxMiB", "twice"},
      {"store.yaml", "backend: local\nbackend: redis-cluster\n", "backend", "twice"},
      {"store.yaml", "local.holderCacheMB: 0\n", "local.holderCacheMB", "unknown"},
      {"metrics.yaml", "metrics.listen: off\nmetrics.listen: \"127.0.0.1:0\"\n", "metrics.listen",
       "twice"},
      {"metrics.yaml", "metrics.listen: off\nmetrics.port: 9810\n", "metrics.port", "unknown"},
      {"upgrade.yaml", "upgrade.caFile: \"\"\nupgrade.caFile: \"\"\n", "upgrade.caFile", "twice"},
      {"upgrade.yaml", "upgrade.releasehost: https://releases.example\n", "upgrade.releasehost",
       "unknown"},
      {"api_index.yaml", api + "nodeId: n1\nnodeId: n2\n", "nodeId", "twice"},
      // Other keys of this file are documented as ignored.
      {"api_index.yaml", api + "nodeId: n1\nnodeld: n2\n", "nodeld", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + ":\n" + c.text);
    TempDir dir;
    ASSERT_TRUE(test_support::WriteFile(dir.File(c.file), c.text));
    const base::Error err = Loaders().at(c.file)(dir.path());
    const std::string problem = c.problem;
    if (problem.empty()) {
      EXPECT_TRUE(err.ok()) << err.message();
      continue;
    }
    const std::string what =
        problem == "twice" ? "key '" + c.key + "' is given twice" : "unknown key '" + c.key + "'";
    EXPECT_EQ(err.message(), dir.File(c.file) + ": " + what);
    EXPECT_TRUE(err.Is(KeyError()));
  }
}

}  // namespace
}  // namespace tarsk::settingsfile
