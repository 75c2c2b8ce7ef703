/*
 * Turns events into text lines and replays such lines into a map from hash to last state. Load
 * feeds a file line by line through ApplyLine, which checks the form and hands the parts to Apply;
 * EventLine builds the same form for LedgerWriter, so the two must change together. The writer
 * buffers through stdio, and a failed write comes to light at Close.
 */
#include "crash/ledger.h"

#include <cerrno>
#include <charconv>
#include <fstream>

#include "base/files.h"

namespace tarsk::crash {

base::Result<Ledger> Ledger::Load(const std::string& path) {
  Ledger ledger;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // Exists tells a first run, with no file yet, from a file that is there but cannot be opened.
    if (!base::files::Exists(path)) return ledger;
    return base::Error::New("read " + path + ": cannot open");
  }
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    if (base::Error err = ledger.ApplyLine(line); !err.ok()) {
      return base::Error::Wrap(path + ":" + std::to_string(number) + ": ", err);
    }
  }
  return ledger;
}

base::Error Ledger::ApplyLine(std::string_view line) {
  // "<state> <holder> <hash>"
  if (line.size() < 5 || line[1] != ' ') return base::Error::New("not an event: '" + std::string(line) + "'");
  const char state = line[0];
  if (state != 'W' && state != 'D' && state != 'U' && state != 'G') {
    return base::Error::New("unknown event '" + std::string(1, state) + "'");
  }
  const std::string_view rest = line.substr(2);
  const size_t blank = rest.find(' ');
  uint64_t holder = 0;
  if (blank == std::string_view::npos || blank + 1 == rest.size()) {
    return base::Error::New("not an event: '" + std::string(line) + "'");
  }
  // For "W 2 ab" rest is "2 ab" and blank is 1: the number must fill rest up to the blank, so "2x
  // ab" fails, as does holder 0.
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + blank, holder);
  if (ec != std::errc() || end != rest.data() + blank || holder == 0) {
    return base::Error::New("bad holder in '" + std::string(line) + "'");
  }
  Apply(static_cast<State>(state), std::string(rest.substr(blank + 1)), holder);
  return base::Error();
}

void Ledger::Apply(State state, const std::string& hash, uint64_t holder) {
  // The last event wins: U followed by W leaves W.
  entries_[hash] = Entry{.holder = holder, .state = state};
}

std::string EventLine(State state, std::string_view hash, uint64_t holder) {
  std::string line(1, static_cast<char>(state));
  line += ' ';
  line += std::to_string(holder);
  line += ' ';
  line += hash;
  line += '\n';
  return line;
}

LedgerWriter::~LedgerWriter() { (void)Close(); }

base::Error LedgerWriter::Open(const std::string& path) {
  absl::MutexLock lock(&mu_);
  path_ = path;
  file_ = std::fopen(path.c_str(), "ab");
  if (file_ == nullptr) return base::Error::New("open " + path + ": " + base::files::ErrnoText(errno));
  return base::Error();
}

void LedgerWriter::Append(State state, std::string_view hash, uint64_t holder) {
  const std::string line = EventLine(state, hash, holder);
  absl::MutexLock lock(&mu_);
  if (file_ != nullptr) std::fwrite(line.data(), 1, line.size(), file_);
}

base::Error LedgerWriter::Close() {
  absl::MutexLock lock(&mu_);
  if (file_ == nullptr) return base::Error();
  const bool failed = std::fflush(file_) != 0 || std::ferror(file_) != 0;
  // Saved before fclose, which may set errno itself.
  const int err = errno;
  std::fclose(file_);
  // A second Close, such as the destructor's, then finds nothing to do.
  file_ = nullptr;
  if (failed) return base::Error::New("write " + path_ + ": " + base::files::ErrnoText(err));
  return base::Error();
}

}  // namespace tarsk::crash
