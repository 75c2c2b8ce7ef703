/*
 * Answers requests arriving on the node's control socket and starts the listener that receives
 * them. A command is looked up by its code in a fixed table, and the matching row builds the reply
 * from process-wide state, including the store and registry pointers kept in node_info.cc.
 * ListenSock probes for another listener first, then runs Listen in a background task and ties
 * closing the socket to the two shutdown events. The stop row goes through Shutdown, which raises
 * one of them.
 */
#include "nodes/node_commands.h"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/bootstrap.h"
#include "base/files.h"
#include "base/types.h"
#include "conlog/conlog.h"
#include "consts/consts.h"
#include "events/events.h"
#include "nodes/node.h"
#include "nodes/node_info.h"
#include "services/explain.h"
#include "goman/goman.h"
#include "trackers/trackers.h"

namespace tarsk::nodes {
namespace {

using base::Error;
using Json = nlohmann::json;

// Counts tasks under a File and Line key such as "a.cc#10". The total is the process's thread
// count instead, so the counts need not add up to it.
Json GomanParams() {
  std::map<std::string, int64_t> counts;
  for (const goman::Instance& task : goman::List()) {
    ++counts[task.File + "#" + std::to_string(task.Line)];
  }
  std::vector<std::pair<std::string, int64_t>> sorted(counts.begin(), counts.end());
  // The map hands the pairs over in key order and the stable sort keeps that order among equal
  // counts: a.cc#9 = 1, b.cc#4 = 3, c.cc#2 = 1 comes out as b, a, c.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  Json result = Json::array();
  for (const auto& [pos, count] : sorted) result.push_back({{"pos", pos}, {"count", count}});
  return {{"total", LiveThreadCount()}, {"result", std::move(result)}};
}

// The reply to "explain": code "explain" and the explanation, or code
// "error" and {"error": text}.
Command ExplainReply(const Json& params) {
  auto error = [](const std::string& text) {
    return Command{"error", {{"error", text}}, nullptr};
  };
  // Both pointers are null until the node registers them, so a request that comes too early gets
  // an error reply instead of a null dereference.
  const stores::KeyStoreManager* store = InfoStore();
  const nodestatus::Manager* registry = InfoRegistry();
  if (store == nullptr || registry == nullptr) return error("the node does not serve yet");
  // value() throws on JSON that is not an object, so this check must come before the lookups
  // below. A missing key falls back to the null `none`.
  if (!params.is_object()) return error("expected params {\"hash\", \"nodeId\", \"group\"}");
  const Json none;
  auto explanation = services::Explain(
      *store, *registry, base::types::String(params.value("hash", none)),
      static_cast<uint64_t>(base::types::Uint64(params.value("nodeId", none))),
      static_cast<uint64_t>(base::types::Uint64(params.value("group", none))));
  if (!explanation.ok()) return error(explanation.error().message());
  return Command{"explain", services::ExplanationJSON(*explanation), nullptr};
}

Json GcParams() {
  auto start = std::chrono::steady_clock::now();
  ::malloc_trim(0);
  std::chrono::duration<double, std::milli> cost = std::chrono::steady_clock::now() - start;
  // No collector runs in this process, so there is never a collection pause.
  return {{"pauseMS", 0.0}, {"costMS", cost.count()}};
}

}  // namespace

// A reply that cannot be written means the asking client went away: nobody is
// left to tell, and what the command did stands.
const std::vector<NodeCommand>& NodeCommands() {
  // Built once on first use and never freed, so a detached handler can still read it while the
  // process exits. The stop row replies before calling Run, because Run normally ends the process
  // and a later reply would not be sent.
  static const auto* table = new std::vector<NodeCommand>{
      {"pid",
       [](const Command& command, const NodeCommandOptions&) {
         (void)command.Reply(Command{"pid", {{"pid", ::getpid()}}, nullptr});
       }},
      {"info",
       [](const Command& command, const NodeCommandOptions&) {
         auto path = base::bootstrap::ExecutablePath();
         (void)command.Reply(Command{"info",
                                     {{"pid", ::getpid()},
                                      {"version", std::string(consts::kVersion)},
                                      {"path", path.ok() ? *path : std::string()}},
                                     nullptr});
       }},
      {"stop",
       [](const Command& command, const NodeCommandOptions& options) {
         (void)command.ReplyOk();
         (options.shutdown != nullptr ? *options.shutdown : ProcessShutdown())
             .Run(events::kQuit, absl::ZeroDuration(), options.stop_delay);
       }},
      {"gc",
       [](const Command& command, const NodeCommandOptions&) {
         (void)command.Reply(Command{"", GcParams(), nullptr});
       }},
      {"goman",
       [](const Command& command, const NodeCommandOptions&) {
         (void)command.Reply(Command{"", GomanParams(), nullptr});
       }},
      {"trackers",
       [](const Command& command, const NodeCommandOptions&) {
         (void)command.Reply(
             Command{"", {{"labels", trackers::SharedManager().Labels()}}, nullptr});
       }},
      {"nodeInfo",
       [](const Command& command, const NodeCommandOptions&) {
         (void)command.Reply(Command{"nodeInfo", NodeInfo(), nullptr});
       }},
      {"explain",
       [](const Command& command, const NodeCommandOptions&) {
         (void)command.Reply(ExplainReply(command.Params));
       }},
  };
  return *table;
}

int LiveThreadCount() {
  return static_cast<int>(std::max<int64_t>(1, base::files::ProcSelfStatus("Threads:")));
}

// The options are copied into the handler, but `shutdown` is only a pointer: the object behind it
// must outlive the handler.
Sock::CommandFunc NodeCommandHandler(NodeCommandOptions options) {
  return [options = std::move(options)](const Command& command) {
    for (const NodeCommand& row : NodeCommands()) {
      if (row.code == command.Code) {
        row.run(command, options);
        return;
      }
    }
  };
}

Error ListenSock(const std::shared_ptr<Sock>& sock, const void* owner, Sock::CommandFunc handler) {
  if (sock->IsListening()) {
    auto reply = sock->Send(Command{"pid", nullptr, nullptr});
    if (!reply.ok()) return Error::New("error: the process is already running");
    Json pid = reply->Params.is_object() ? reply->Params.value("pid", Json()) : Json();
    return Error::New("error: the process is already running, pid: " +
                      std::to_string(base::types::Int(pid)));
  }
  // The handler is set before Listen so that the first connection already finds it. The captured
  // `sock` keeps the socket alive for as long as the task runs.
  goman::New([sock, handler = std::move(handler)] {
    sock->OnCommand(handler);
    if (Error err = sock->Listen(); !err.ok()) conlog::Println("NODE", err.message());
  });
  // The bus never drops registrations; a weak reference lets the socket go.
  events::OnKey(events::kQuit, events::Owner(owner), [weak = std::weak_ptr<Sock>(sock)] {
    conlog::Println("NODE", "quit unix sock");
    if (auto sock = weak.lock()) (void)sock->Close();  // only asks the listener to stop
  });
  // A node ended by a signal takes its socket file along too: a file nobody
  // answers at makes every command report a refused connection.
  events::OnKey(events::kTerminated, events::Owner(owner), [weak = std::weak_ptr<Sock>(sock)] {
    if (auto sock = weak.lock()) (void)sock->Close();  // only asks the listener to stop
  });
  // Success means only that the task was handed over and the callbacks registered. A later failure
  // of Listen is printed by the task and does not reach the caller.
  return Error();
}

}  // namespace tarsk::nodes
