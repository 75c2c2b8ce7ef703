#include "bench/siege.h"

#include <arpa/inet.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <thread>

#include "absl/strings/str_format.h"
#include "absl/synchronization/notification.h"
#include "acceptor/acceptor.h"
#include "base/files.h"
#include "bench/attack_requests.h"
#include "bench/h2_frames.h"
#include "bench/proc_figures.h"
#include "bench/servers.h"
#include "bench/swarm.h"
#include "guard/settings.h"

namespace tarsk::bench {

namespace {

constexpr const char* kReadKeyPath = "/index.IndexService/readKey";

// The node, with `allow` and the extra lines as its security settings.
base::Result<std::unique_ptr<ChildServer>> StartNode(const SiegeConfig& sc,
                                                     const std::string& allow) {
  std::string text = std::string(guard::kAllowKey) + ": [\"" + allow + "\"]\n";
  for (const std::string& line : sc.security_extra) text += line + "\n";
  std::error_code ec;
  std::filesystem::create_directories(sc.dir + "/configs", ec);
  if (ec) return base::Error::New("cannot make " + sc.dir + "/configs: " + ec.message());
  if (base::Error err = base::files::WriteFileAtomic(
          sc.dir + "/configs/" + guard::kSettingsFile, text, 0644);
      !err.ok()) {
    return err;
  }
  return ChildServer::Start("node", sc.dir);
}

// The soft open-files limit raised to the hard one. Done after the node has
// started, so that it runs with the limits a service would have and raises
// its own, or not.
void RaiseOpenFiles() {
  rlimit before{};
  ::getrlimit(RLIMIT_NOFILE, &before);
  const uint64_t now = acceptor::RaiseOpenFilesLimit();
  std::printf("open files: this process may hold %llu descriptors (soft limit was %llu)\n",
              static_cast<unsigned long long>(now),
              static_cast<unsigned long long>(before.rlim_cur));
}

base::Result<std::unique_ptr<Swarm>> StartSwarm(const ChildServer& node) {
  const std::string& target = node.target();
  Swarm::Options options;
  options.target.sin_family = AF_INET;
  options.target.sin_port = htons(static_cast<uint16_t>(
      std::stoi(target.substr(target.rfind(':') + 1))));
  ::inet_pton(AF_INET, target.substr(0, target.rfind(':')).c_str(), &options.target.sin_addr);
  options.authority = target;
  return Swarm::Start(options);
}

// Everything before the load: holders, prefilled data.
void Prepare(const Config& cfg, const ChildServer& node) {
  if (cfg.prefill > 0) {
    node.Drain(Prefill(cfg, node.target()));
  } else {
    RegisterHoldersEverywhere(cfg, node.target());
  }
}

// A node allowing `allow`, prepared for the load, this process's open-files
// limit raised, and the swarm that holds connections to the node.
struct Stage {
  std::unique_ptr<ChildServer> node;
  std::unique_ptr<Swarm> swarm;
};
base::Result<Stage> SetUp(const Config& cfg, const SiegeConfig& sc, const std::string& allow) {
  auto node = StartNode(sc, allow);
  if (!node.ok()) return node.error();
  RaiseOpenFiles();
  Prepare(cfg, **node);
  auto swarm = StartSwarm(**node);
  if (!swarm.ok()) return swarm.error();
  return Stage{std::move(*node), std::move(*swarm)};
}

void PrintMemory(const std::string& label, pid_t pid) {
  const ProcessMemory m = ReadMemory(pid);
  std::printf("%s: RSS %s, anonymous %s, peak %s   [%s]\n", label.c_str(), MiB(m.rss).c_str(),
              MiB(m.anon).c_str(), MiB(m.peak).c_str(), LoadAverage().c_str());
  std::fflush(stdout);
}

std::string RowText(const std::string& label, Result& r) {
  return absl::StrFormat("%-16s %9.0f calls/s  p50 %7.3f ms  p99 %8.3f ms  non-OK %lld",
                         label, r.Rate(), r.PercentileMs(0.50), r.PercentileMs(0.99),
                         static_cast<long long>(r.Failed()));
}

double Seconds(int64_t us) { return static_cast<double>(us) / 1e6; }

std::string ConnectionCounts(const SwarmCounts& c) {
  return absl::StrFormat(
      "%s tried, %s established, %s answered, %s ended without an answer, %s refused, "
      "%s closed by the node before an answer, %s closed by the node in all, %s GOAWAY, "
      "%s not opened here, %s open now",
      Thousands(c.tried), Thousands(c.established), Thousands(c.answered),
      Thousands(c.unanswered), Thousands(c.refused), Thousands(c.closed_before_answer),
      Thousands(c.closed), Thousands(c.goaways), Thousands(c.not_opened), Thousands(c.open));
}

std::string ReadKeyMessage(const Config& cfg) {
  index_pb::ReadKeyRequest req;
  req.set_nodeid(static_cast<uint64_t>(cfg.node_ids) + 1);
  req.set_nodegroupid(cfg.group);
  req.set_hash(HashOf(0, cfg.hash_len));
  return h2::GrpcMessage(req.SerializeAsString(), /*compressed=*/false);
}

}  // namespace

int RunFleet(const Config& cfg, const SiegeConfig& sc) {
  // Every fleet address is allowed, as the edges' ranges would be.
  base::Result<Stage> stage = SetUp(cfg, sc, "127.0.0.0/8");
  if (!stage.ok()) {
    std::fprintf(stderr, "tarsk-index-bench: %s\n", stage.error().message().c_str());
    return 1;
  }
  const std::unique_ptr<ChildServer>& node = stage->node;
  const std::unique_ptr<Swarm>& swarm = stage->swarm;
  const pid_t pid = node->pid();
  const HashPicker picker(cfg);
  PrintMemory("node before the fleet", pid);
  Result alone;
  {
    Driver driver(cfg, picker, node->target());
    alone = RunWithProgress(driver, "load alone", cfg.method);
  }
  std::printf("%s   [%s]\n", RowText("load alone", alone).c_str(), LoadAverage().c_str());

  const auto start = Clock::now();
  const Swarm::Group fleet = swarm->AddFleet(
      sc.fleet, LoopbackSources(0, sc.addresses), kReadKeyPath,
      std::make_shared<const std::string>(ReadKeyMessage(cfg)));
  const SwarmCounts& c = swarm->counts(fleet);
  auto settled = [&] {
    return c.answered + c.unanswered + c.closed_before_answer + c.refused + c.not_opened;
  };
  {
    Progress progress("fleet", [&] {
      return Thousands(c.established) + " established, " + Thousands(c.answered) + " answered";
    });
    // Done when every connection's call is over, or when nothing moves for 30 s.
    int64_t last = -1;
    auto last_change = Clock::now();
    while (settled() < sc.fleet && Clock::now() - last_change < std::chrono::seconds(30)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (const int64_t now = settled() + c.established; now != last) {
        last = now;
        last_change = Clock::now();
      }
    }
  }
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  // Connections are opened while fewer than Swarm::Options::max_opening are
  // waiting for their answer: a node that stops answering leaves the rest untried.
  std::printf("fleet of %s connections from %d addresses, after %.1f s: %s, %s never tried   "
              "[%s]\n",
              Thousands(sc.fleet).c_str(), sc.addresses, took, ConnectionCounts(c).c_str(),
              Thousands(sc.fleet - c.tried).c_str(), LoadAverage().c_str());
  PrintMemory("node with the fleet", pid);

  const int64_t closed_before = c.closed;
  Result beside;
  {
    Driver driver(cfg, picker, node->target());
    beside = RunWithProgress(driver, "load beside the fleet", cfg.method);
  }
  std::printf("%s   [%s]\n", RowText("load with fleet", beside).c_str(), LoadAverage().c_str());
  std::printf("load beside the fleet / alone: %.2f of the calls/s, p99 %.2fx\n",
              beside.Rate() / std::max(alone.Rate(), 1e-9),
              beside.PercentileMs(0.99) / std::max(alone.PercentileMs(0.99), 1e-9));
  std::printf("fleet after the load: %s open, %s closed by the node during it   [%s]\n",
              Thousands(c.open).c_str(), Thousands(c.closed - closed_before).c_str(),
              LoadAverage().c_str());
  PrintMemory("node after the load", pid);
  swarm->Close(fleet);
  if (beside.calls == 0 || beside.Failed() == beside.calls) {
    std::fprintf(stderr, "tarsk-index-bench: no call of the load beside the fleet succeeded\n");
    return 1;
  }
  return 0;
}

namespace {

// The attack's requests: uncompressed and gzip bombs in turn, `request_mib`
// each inflated (the last of each kind smaller), `attack_mib` in all.
struct Attack {
  std::vector<std::shared_ptr<const std::string>> huge, bombs;
  int64_t huge_bytes = 0, bomb_bytes = 0, bomb_wire = 0;
};

base::Result<Attack> BuildAttack(const SiegeConfig& sc) {
  Attack a;
  std::map<size_t, std::shared_ptr<const std::string>> huge_of, bomb_of;
  const uint64_t expires = static_cast<uint64_t>(std::time(nullptr)) + 86400;
  int64_t left = sc.attack_mib << 20;
  for (int i = 0; left > 0; ++i) {
    const auto bytes = static_cast<size_t>(std::min<int64_t>(left, sc.request_mib << 20));
    left -= static_cast<int64_t>(bytes);
    if (i % 2 == 0) {
      auto& huge = huge_of[bytes];
      if (huge == nullptr) {
        huge = std::make_shared<const std::string>(
            h2::GrpcMessage(HugeWriteKeyRequest(bytes, expires), /*compressed=*/false));
      }
      a.huge.push_back(huge);
      a.huge_bytes += static_cast<int64_t>(bytes);
    } else {
      auto& bomb = bomb_of[bytes];
      if (bomb == nullptr) {
        base::Result<std::string> built = GzipBombMessage(bytes, expires);
        if (!built.ok()) return built.error();
        bomb = std::make_shared<const std::string>(std::move(*built));
      }
      a.bombs.push_back(bomb);
      a.bomb_bytes += static_cast<int64_t>(bytes);
      a.bomb_wire += static_cast<int64_t>(bomb->size());
    }
  }
  return a;
}

std::string AttackCounts(const SwarmCounts& c, int64_t requests) {
  const int64_t finished = c.finished_us;
  return absl::StrFormat(
      "%s of %s requests started, %s answered, %s ended by the node with an error, %s "
      "unfinished when their connection closed; %s of %s on the wire delivered (%.0f%%); %s "
      "connections, %s refused, %s closed by the node; %s",
      Thousands(c.calls), Thousands(requests), Thousands(c.answered), Thousands(c.unanswered),
      Thousands(c.cut), MiB(c.delivered_bytes), MiB(c.attempted_bytes),
      100.0 * static_cast<double>(c.delivered_bytes) /
          std::max<double>(static_cast<double>(c.attempted_bytes), 1),
      Thousands(c.tried), Thousands(c.refused), Thousands(c.closed),
      finished >= 0 ? absl::StrFormat("all done after %.1f s", Seconds(finished))
                    : Thousands(c.left) + " not started when the run ended");
}

struct Runs {
  std::vector<double> rates, p50s, p99s, peaks, anon_peaks;
  int64_t calls = 0, failed = 0;
  int64_t attempted = 0, delivered = 0;
};

}  // namespace

int RunSiege(const Config& cfg, const SiegeConfig& sc) {
  base::Result<Attack> attack = BuildAttack(sc);
  if (!attack.ok()) {
    std::fprintf(stderr, "tarsk-index-bench: %s\n", attack.error().message().c_str());
    return 1;
  }
  // The load's address and the silent connections' (127.0.0.x) are allowed,
  // so those are held until the node gives up on them; the attackers send
  // from 127.0.1.1 on, outside the allow-list.
  base::Result<Stage> stage = SetUp(cfg, sc, "127.0.0.0/24");
  if (!stage.ok()) {
    std::fprintf(stderr, "tarsk-index-bench: %s\n", stage.error().message().c_str());
    return 1;
  }
  const std::unique_ptr<ChildServer>& node = stage->node;
  const std::unique_ptr<Swarm>& swarm = stage->swarm;
  const pid_t pid = node->pid();
  std::printf("attack of each siege run, from %d addresses outside the allow-list: %zu "
              "uncompressed writeKey requests (%s in all), %zu gzip bombs (%s on the wire, "
              "inflating to %s), %d connections at once; %s silent connections from "
              "allowed addresses\n",
              sc.addresses, attack->huge.size(), MiB(attack->huge_bytes).c_str(),
              attack->bombs.size(), MiB(attack->bomb_wire).c_str(),
              MiB(attack->bomb_bytes).c_str(), sc.attack_connections,
              Thousands(sc.silent).c_str());
  PrintMemory("node before the runs", pid);
  const HashPicker picker(cfg);
  // Index 253 is 127.0.1.1, the first source outside 127.0.0.0/24.
  const std::vector<in_addr> allowed = LoopbackSources(0, std::min(sc.addresses, 253));
  const std::vector<in_addr> sources = LoopbackSources(253, sc.addresses);
  const int huge_connections = std::max(1, (sc.attack_connections + 1) / 2);
  const int bomb_connections = std::max(1, sc.attack_connections / 2);
  Runs quiet, siege;
  auto run = [&](bool sieged, int round) {
    Runs& into = sieged ? siege : quiet;
    const std::string label = absl::StrFormat("%s %d", sieged ? "siege" : "quiet", round + 1);
    if (!ResetPeak(pid)) std::fprintf(stderr, "tarsk-index-bench: cannot reset the node's peak\n");
    AnonPeak anon(pid);
    Swarm::Group silent = -1, huge = -1, bombs = -1;
    absl::Notification run_over;
    std::thread attacker;
    if (sieged) {
      silent = swarm->AddSilent(sc.silent, allowed, absl::Milliseconds(100));
      // The requests go in as the measured part starts, so that it sees them.
      attacker = std::thread([&] {
        if (run_over.WaitForNotificationWithTimeout(absl::Seconds(cfg.warmup))) return;
        huge = swarm->AddAttack(huge_connections, sources, kWriteKeyPath, false, attack->huge);
        bombs = swarm->AddAttack(bomb_connections, sources, kWriteKeyPath, true, attack->bombs);
      });
    }
    Result r;
    {
      Driver driver(cfg, picker, node->target());
      r = RunWithProgress(driver, label, cfg.method);
    }
    run_over.Notify();
    if (attacker.joinable()) attacker.join();
    for (Swarm::Group g : {silent, huge, bombs}) {
      if (g >= 0) swarm->Close(g);
    }
    const ProcessMemory m = ReadMemory(pid);
    into.rates.push_back(r.Rate());
    into.p50s.push_back(r.PercentileMs(0.50));
    into.p99s.push_back(r.PercentileMs(0.99));
    into.peaks.push_back(static_cast<double>(m.peak));
    into.anon_peaks.push_back(static_cast<double>(anon.bytes()));
    into.calls += r.calls;
    into.failed += r.Failed();
    std::printf("%s  node peak %s (anonymous %s)   [%s]\n", RowText(label, r).c_str(),
                MiB(m.peak).c_str(), MiB(anon.bytes()).c_str(), LoadAverage().c_str());
    if (!sieged) return;
    const SwarmCounts& s = swarm->counts(silent);
    std::printf("  silent: %s opened, %s refused, closed by the node %s times (held %.1f s on "
                "average before)\n",
                Thousands(s.established).c_str(), Thousands(s.refused).c_str(),
                Thousands(s.closed).c_str(),
                s.closed > 0 ? Seconds(s.held_us) / static_cast<double>(s.closed) : 0.0);
    if (huge >= 0) {
      const SwarmCounts& h = swarm->counts(huge);
      const SwarmCounts& b = swarm->counts(bombs);
      std::printf("  uncompressed: %s\n", AttackCounts(h, attack->huge.size()).c_str());
      std::printf("  gzip bombs: %s\n", AttackCounts(b, attack->bombs.size()).c_str());
      into.attempted += h.attempted_bytes + b.attempted_bytes;
      into.delivered += h.delivered_bytes + b.delivered_bytes;
    }
    std::fflush(stdout);
  };
  for (int round = 0; round < sc.pairs; ++round) {
    // Turned around every other round, so that neither always runs first.
    const bool siege_first = round % 2 == 1;
    run(siege_first, round);
    run(!siege_first, round);
  }
  std::printf("\n");
  for (const auto& [label, runs] : {std::pair<const char*, const Runs&>{"quiet", quiet},
                                    std::pair<const char*, const Runs&>{"siege", siege}}) {
    std::printf("%-6s median of %zu: %.0f calls/s, p50 %.3f ms, p99 %.3f ms, node peak %s "
                "(anonymous %s)\n",
                label, runs.rates.size(), Median(runs.rates), Median(runs.p50s),
                Median(runs.p99s), MiB(static_cast<int64_t>(Median(runs.peaks))).c_str(),
                MiB(static_cast<int64_t>(Median(runs.anon_peaks))).c_str());
  }
  std::vector<double> p99_ratios, peak_diffs;
  for (size_t i = 0; i < quiet.p99s.size() && i < siege.p99s.size(); ++i) {
    p99_ratios.push_back(siege.p99s[i] / std::max(quiet.p99s[i], 1e-9));
    peak_diffs.push_back(siege.peaks[i] - quiet.peaks[i]);
  }
  std::printf("siege / quiet: p99 %.2fx (round by round: median %.2fx, %.2fx to %.2fx), %.2f of "
              "the calls/s; node peak %+.1f MiB (round by round: median %+.1f MiB)   [%s]\n",
              Median(siege.p99s) / std::max(Median(quiet.p99s), 1e-9), Median(p99_ratios),
              *std::min_element(p99_ratios.begin(), p99_ratios.end()),
              *std::max_element(p99_ratios.begin(), p99_ratios.end()),
              Median(siege.rates) / std::max(Median(quiet.rates), 1e-9),
              (Median(siege.peaks) - Median(quiet.peaks)) / (1 << 20),
              Median(peak_diffs) / (1 << 20), LoadAverage().c_str());
  std::printf("attack over the %zu siege runs: %s of %s on the wire delivered (%.0f%%)\n",
              siege.rates.size(), MiB(siege.delivered).c_str(), MiB(siege.attempted).c_str(),
              100.0 * static_cast<double>(siege.delivered) /
                  std::max(static_cast<double>(siege.attempted), 1.0));
  if (quiet.calls == 0 || quiet.failed == quiet.calls || siege.calls == 0) {
    std::fprintf(stderr, "tarsk-index-bench: the load's calls did not succeed\n");
    return 1;
  }
  return 0;
}

}  // namespace tarsk::bench
