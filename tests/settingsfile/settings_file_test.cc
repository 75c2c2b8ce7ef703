/*
 * Pins down how a settings text becomes a YAML mapping or an error. One test fixes the yaml-cpp
 * behaviour that finding duplicates depends on, a table runs Load over good and bad texts, and the
 * last test calls CheckKeys on a mapping that is already parsed. Messages start with the path
 * given, and KeyError marks just the problems with keys, not a document of the wrong shape or
 * broken YAML.
 */
#include "settingsfile/settings_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarsk::settingsfile {
namespace {

constexpr std::string_view kPath = "/root/configs/x.yaml";
// "b.c" is one key with a dot in its name, not a path: the nested form `b:` over `c:` is therefore
// reported as unknown key 'b'.
constexpr std::string_view kKnown[] = {"a", "b.c"};

// The check rests on yaml-cpp keeping both entries of a key given twice when
// a mapping is iterated, while a lookup quietly finds the first.
TEST(SettingsFileTest, YamlCppKeepsBothEntriesOfAKeyGivenTwice) {
  // Block and flow style are both tried, since a settings file may use either.
  for (const char* text : {"a: 1\nb: 2\na: 3\n", "{a: 1, b: 2, a: 3}"}) {
    SCOPED_TRACE(text);
    const YAML::Node root = YAML::Load(text);
    std::vector<std::string> keys, values;
    for (const auto& entry : root) {
      keys.push_back(entry.first.Scalar());
      values.push_back(entry.second.Scalar());
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "a"}));
    EXPECT_EQ(values, (std::vector<std::string>{"1", "2", "3"}));
    // A lookup alone would return "1" and hide the later "3", so duplicates can only be found by
    // iterating.
    EXPECT_EQ(root["a"].Scalar(), "1");
  }
}

TEST(SettingsFileTest, LoadRefusesWhatIsNotOneFlatSetOfKnownKeys) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // after "<path>: "; empty: loads
    // Whether the error must be a KeyError. It is false for a list or a plain text, where the
    // document has no keys to blame.
    bool key_error;
    // The default lets most rows leave this out; kIgnore drops the unknown-key check but still
    // refuses duplicates, even of keys that are not known.
    UnknownKeys unknown = UnknownKeys::kRefuse;
  } cases[] = {
      {"known keys", "a: 1\nb.c: [x]\n", "", false},
      {"appended", "a: 1\nb.c: 2\na: 3\n", "key 'a' is given twice", true},
      {"flow mapping", "{b.c: 1, b.c: 1}", "key 'b.c' is given twice", true},
      {"quoted the second time", "a: 1\n\"a\": 2\n", "key 'a' is given twice", true},
      {"through an alias", "&k a: 1\n*k : 2\n", "key 'a' is given twice", true},
      {"unknown", "a: 1\nb: 2\n", "unknown key 'b'", true},
      {"letter case", "A: 1\n", "unknown key 'A'", true},
      {"nested instead of dotted", "b:\n  c: 1\n", "unknown key 'b'", true},
      {"not a text", "[a, b]: 1\n", "unknown key '[a, b]'", true},
      {"null key", "~: 1\n", "unknown key '~'", true},
      // The first problem in the text is the one told.
      {"unknown before twice", "x: 1\na: 1\na: 2\n", "unknown key 'x'", true},
      {"twice before unknown", "a: 1\na: 2\nx: 1\n", "key 'a' is given twice", true},
      {"unknown keys ignored", "a: 1\nother: 2\n[a]: 3\n", "", false, UnknownKeys::kIgnore},
      {"twice with unknown keys ignored", "other: 1\nother: 2\n", "key 'other' is given twice",
       true, UnknownKeys::kIgnore},
      {"empty", "", "", false},
      {"only a comment", "# nothing set\n", "", false},
      {"null", "~\n", "", false},
      {"a list", "- a\n", "the document is not a mapping", false},
      {"a text", "a\n", "the document is not a mapping", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<YAML::Node> root = Load(kPath, c.text, kKnown, c.unknown);
    if (c.error.empty()) {
      ASSERT_TRUE(root.ok()) << root.error().message();
      // Holds for the empty, comment-only and null texts too: they come back as a mapping, so a
      // caller can look up keys without a special case.
      EXPECT_TRUE(root->IsMap());
      continue;
    }
    ASSERT_FALSE(root.ok());
    EXPECT_EQ(root.error().message(), std::string(kPath) + ": " + c.error);
    EXPECT_EQ(root.error().Is(KeyError()), c.key_error);
  }
  // What is not YAML at all is told in the parser's words.
  base::Result<YAML::Node> broken = Load(kPath, "a: [1\n", kKnown);
  ASSERT_FALSE(broken.ok());
  EXPECT_TRUE(broken.error().message().starts_with(std::string(kPath) + ": yaml-cpp: error at"))
      << broken.error().message();
  EXPECT_FALSE(broken.error().Is(KeyError()));
}

TEST(SettingsFileTest, CheckKeysOnAParsedMapping) {
  const YAML::Node root = YAML::Load("a: 1\na: 2\n");
  // 'a' is a known key, so kIgnore has no bearing on it and the duplicate is still refused.
  const base::Error err = CheckKeys(kPath, root, kKnown, UnknownKeys::kIgnore);
  EXPECT_EQ(err.message(), std::string(kPath) + ": key 'a' is given twice");
  EXPECT_TRUE(err.Is(KeyError()));
  EXPECT_TRUE(CheckKeys(kPath, YAML::Load("a: 1\nb.c: 2\n"), kKnown, UnknownKeys::kRefuse).ok());
}

}  // namespace
}  // namespace tarsk::settingsfile
