/*
 * Turns the text of a settings file into a YAML mapping, or into an error that starts with the
 * file's path. Load parses the text and tests the document's shape, then passes the mapping to
 * CheckKeys, which walks the entries in order and stops at the first bad key. Both catch
 * yaml-cpp's exceptions and return them as errors.
 */
#include "settingsfile/settings_file.h"

#include <algorithm>
#include <string>

#include "absl/container/flat_hash_set.h"

namespace tarsk::settingsfile {

namespace {

std::string Prefixed(std::string_view path, std::string_view what) {
  std::string message(path);
  message.append(": ").append(what);
  return message;
}

// The key as written, for a message.
std::string KeyText(const YAML::Node& key) {
  if (key.IsScalar()) return key.Scalar();
  // A sequence or mapping used as a key has no scalar text, so it is emitted inline, as in [a, b].
  YAML::Emitter out;
  out << YAML::Flow << key;
  return out.c_str();
}

}  // namespace

const base::Error& KeyError() {
  // Never deleted, so the reference stays valid even while other statics are destroyed.
  static const base::Error* const kError =
      new base::Error(base::Error::New("a settings key given twice or unknown"));
  return *kError;
}

base::Error CheckKeys(std::string_view path, const YAML::Node& map,
                      absl::Span<const std::string_view> known, UnknownKeys unknown) try {
  absl::flat_hash_set<std::string> seen;
  // yaml-cpp keeps every entry of a mapping, in the order written, when it is
  // iterated; a lookup finds only the first.
  for (const auto& entry : map) {
    const YAML::Node& key = entry.first;
    if (!key.IsScalar()) {
      if (unknown == UnknownKeys::kIgnore) continue;
      return base::Error::WithCause(Prefixed(path, "unknown key '" + KeyText(key) + "'"),
                                    KeyError());
    }
    const std::string& name = key.Scalar();
    // Runs before the known list is consulted, in both modes: under kIgnore, "x: 1" then "x: 2"
    // fails at the second x even if x is unknown.
    if (!seen.insert(name).second) {
      return base::Error::WithCause(Prefixed(path, "key '" + name + "' is given twice"),
                                    KeyError());
    }
    if (unknown == UnknownKeys::kRefuse &&
        std::find(known.begin(), known.end(), name) == known.end()) {
      return base::Error::WithCause(Prefixed(path, "unknown key '" + name + "'"), KeyError());
    }
  }
  return {};
} catch (const YAML::Exception& e) {
  return base::Error::New(Prefixed(path, e.what()));
}

base::Result<YAML::Node> Load(std::string_view path, std::string_view text,
                              absl::Span<const std::string_view> known, UnknownKeys unknown) {
  try {
    YAML::Node root = YAML::Load(std::string(text));
    // Null must be handled before the mapping test, which it would fail.
    if (!root || root.IsNull()) return YAML::Node(YAML::NodeType::Map);
    if (!root.IsMap()) return base::Error::New(Prefixed(path, "the document is not a mapping"));
    if (base::Error err = CheckKeys(path, root, known, unknown); !err.ok()) return err;
    return root;
  } catch (const YAML::Exception& e) {
    return base::Error::New(Prefixed(path, e.what()));
  }
}

}  // namespace tarsk::settingsfile
