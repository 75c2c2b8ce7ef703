/*
 * Calls LoadUpgradeSettings on temporary directories and checks both the error it returns and the
 * settings object it fills. Each settings object starts with a marker host, so a test can tell a
 * value that was read from one left as it was. The first test lets the loader write the file
 * itself and reads that back; the second feeds it one YAML text after another.
 */
#include "apps/upgrade_settings.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "test_support/temp_dir.h"

namespace tarsk::apps {
namespace {

namespace fs = std::filesystem;
using test_support::ReadFile;
using test_support::TempDir;
using test_support::WriteFile;

TEST(UpgradeSettingsTest, AMissingFileIsWrittenWithDefaultsThatChangeNothing) {
  TempDir dir;
  utils::UpgradeSettings settings;
  settings.release_host = "https://before.example";
  // No file exists yet, so this call writes one. The empty values in it mean "not set" and must
  // not overwrite the host given beforehand.
  ASSERT_TRUE(LoadUpgradeSettings(dir.path(), &settings).ok());
  EXPECT_EQ(settings.release_host, "https://before.example");
  EXPECT_EQ(settings.http.ca_file, "");

  // What was written reads back to the same, and tells both keys.
  const std::string text = ReadFile(dir / "upgrade.yaml");
  EXPECT_NE(text.find("upgrade.releaseHost: \"\""), std::string::npos) << text;
  EXPECT_NE(text.find("upgrade.caFile: \"\""), std::string::npos) << text;
  // Now the file exists, so this call takes the reading path over the text just written.
  ASSERT_TRUE(LoadUpgradeSettings(dir.path(), &settings).ok());
  EXPECT_EQ(settings.release_host, "https://before.example");

  // A root without configs/: nothing to read, and nothing is made.
  ASSERT_TRUE(LoadUpgradeSettings(dir / "no-configs", &settings).ok());
  EXPECT_FALSE(fs::exists(dir / "no-configs"));
}

TEST(UpgradeSettingsTest, ReadsTheHostAndTheCertificatesToTrust) {
  TempDir dir;
  // Must be there before the cases run, because a caFile that names no existing file is an error.
  WriteFile(dir / "ca.pem", "pem");
  const struct {
    std::string name, yaml;
    std::string want_host, want_ca;  // "" : as before
    std::string want_error;          // after "<dir>/upgrade.yaml: "
  } cases[] = {
      {"empty document", "", "", "", ""},
      {"host with a port", "upgrade.releaseHost: https://127.0.0.1:8443\n",
       "https://127.0.0.1:8443", "", ""},
      {"certificates next to the file", "upgrade.caFile: ca.pem\n", "", dir / "ca.pem", ""},
      {"certificates by absolute path", "upgrade.caFile: " + dir / "ca.pem" + "\n", "",
       dir / "ca.pem", ""},
      {"plain http", "upgrade.releaseHost: http://h\n", "", "", "invalid 'upgrade.releaseHost'"},
      {"a path after the host", "upgrade.releaseHost: https://h/releases\n", "", "",
       "invalid 'upgrade.releaseHost'"},
      {"a user in the host", "upgrade.releaseHost: https://u:p@h\n", "", "",
       "invalid 'upgrade.releaseHost'"},
      {"no such certificate file", "upgrade.caFile: missing.pem\n", "", "",
       "invalid 'upgrade.caFile': no file at '" + dir / "missing.pem" + "'"},
      {"a list for a host", "upgrade.releaseHost: [a]\n", "", "",
       "invalid 'upgrade.releaseHost': expected a text"},
      {"not a mapping", "- a\n", "", "", "the document is not a mapping"},
  };
  for (const auto& c : cases) {
    WriteFile(dir / "upgrade.yaml", c.yaml);
    // Made anew for each case, so that nothing read in one case carries over to the next.
    utils::UpgradeSettings settings;
    settings.release_host = "https://before.example";
    const base::Error err = LoadUpgradeSettings(dir.path(), &settings);
    if (!c.want_error.empty()) {
      // rfind() from position 0 gives 0 only when the message begins with this text, so the table
      // may hold just the start of a longer message.
      EXPECT_EQ(err.message().rfind(dir / "upgrade.yaml: " + c.want_error, 0), 0u)
          << c.name << ": " << err.message();
      // A rejected file changes neither setting.
      EXPECT_EQ(settings.release_host, "https://before.example") << c.name;
      EXPECT_EQ(settings.http.ca_file, "") << c.name;
      continue;
    }
    ASSERT_TRUE(err.ok()) << c.name << ": " << err.message();
    EXPECT_EQ(settings.release_host, c.want_host.empty() ? "https://before.example" : c.want_host)
        << c.name;
    // A relative name is taken from the directory of upgrade.yaml, not from the working directory:
    // "ca.pem" becomes "<dir>/ca.pem".
    EXPECT_EQ(settings.http.ca_file, c.want_ca) << c.name;
  }
}

}  // namespace
}  // namespace tarsk::apps
