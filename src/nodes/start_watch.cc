#include "nodes/start_watch.h"

#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "base/types.h"
#include "fsutils/locker.h"
#include "nodes/sock.h"

namespace tarsk::nodes {

namespace {

constexpr absl::Duration kPollEvery = absl::Milliseconds(50);
// "Y/m/d H:i:s " ahead of every run-log line.
constexpr size_t kTimePrefix = 20;

std::string RunLogPath(const std::string& root) { return root + "/logs/run.log"; }

}  // namespace

int64_t RootHolder(const std::string& root) {
  // Read, never taken: taking it for a moment would refuse a node starting then.
  return fsutils::FlockHolder(root);
}

StartOutcome WatchStart(Sock& sock, pid_t pid, const std::function<bool()>& ended,
                        absl::Duration limit) {
  const absl::Time deadline = absl::Now() + limit;
  while (true) {
    if (ended()) return StartOutcome::kEnded;
    auto reply = sock.SendTimeout(Command{"nodeInfo", nullptr, nullptr}, absl::Seconds(1));
    if (reply.ok() && reply->Params.is_object() &&
        base::types::Int64(reply->Params.value("pid", nlohmann::json())) == pid &&
        reply->Params.value("state", "") == "serving") {
      return StartOutcome::kServing;
    }
    if (absl::Now() >= deadline) return StartOutcome::kStillStarting;
    absl::SleepFor(kPollEvery);
  }
}

uint64_t RunLogSize(const std::string& root) {
  struct stat st;
  return ::stat(RunLogPath(root).c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

std::string EndReason(const std::string& root, uint64_t offset) {
  std::ifstream log(RunLogPath(root), std::ios::binary);
  // A log emptied at its size limit since `offset` is read from its start.
  if (RunLogSize(root) < offset) offset = 0;
  log.seekg(static_cast<std::streamoff>(offset));
  std::string line, reason;
  while (std::getline(log, line)) {
    std::string text = line.size() > kTimePrefix ? line.substr(kTimePrefix) : line;
    // The node's own lines say why it ends; other parts may log after them.
    if (!text.starts_with("[NODE]") || text == "[NODE]starting ...") continue;
    reason = std::move(text);
  }
  return reason;
}

}  // namespace tarsk::nodes
