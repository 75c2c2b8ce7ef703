// The node's own settings files (configs/*.yaml) are each one YAML mapping of
// flat dotted keys: "limits.maxConnections: 100" is one top-level key, not a
// nested mapping. YAML lets a mapping give a key twice, and the parser then
// hands out the first of them; an operator who appends a line to change a
// setting would see no error and no change. Every such file is read here, so
// that what a file says is either in force or refused with the file and the
// key named.
//
// Thread-safety: stateless.
#ifndef TARSK_SETTINGSFILE_SETTINGS_FILE_H_
#define TARSK_SETTINGSFILE_SETTINGS_FILE_H_

#include <yaml-cpp/yaml.h>

#include <string_view>

#include "absl/types/span.h"
#include "base/error.h"

namespace tarsk::settingsfile {

// What a file does with a top-level key it does not know.
enum class UnknownKeys {
  // An error: a misspelt key would otherwise leave its setting at the
  // default without a word.
  kRefuse,
  // Skipped: for a file that other programs write too, with keys of their
  // own. A key given twice is refused all the same.
  kIgnore,
};

// The cause of every error about a key itself (given twice, or unknown):
// such a file asks for something other than what the node would do, so the
// start, or the command, that reads it ends instead of falling back to
// defaults. Test with Error::Is.
const base::Error& KeyError();

// Parses `text`, the content of the file at `path`, as one YAML mapping whose
// keys are the texts in `known`. An empty document, or one that is only null,
// is an empty mapping. Errors, each starting with "<path>: ":
//   - what the YAML parser reports;
//   - "the document is not a mapping";
//   - "key '<key>' is given twice";
//   - "unknown key '<key>'" (kRefuse only).
// The last two Is(KeyError()); the first problem in the text is the one
// reported. A key that is not a text is named in YAML's flow style; under
// kIgnore such a key is skipped, as it cannot be one the node reads.
// On success the result is a mapping whose every key is given once, so
// looking a key up with operator[] finds the only value there is.
base::Result<YAML::Node> Load(std::string_view path, std::string_view text,
                              absl::Span<const std::string_view> known,
                              UnknownKeys unknown = UnknownKeys::kRefuse);

// Load's key checks alone, on `map`, a mapping parsed already: for a reader
// that keeps messages of its own for what the parser and the document's
// shape report. Errors as Load's last two.
base::Error CheckKeys(std::string_view path, const YAML::Node& map,
                      absl::Span<const std::string_view> known, UnknownKeys unknown);

}  // namespace tarsk::settingsfile

#endif  // TARSK_SETTINGSFILE_SETTINGS_FILE_H_
