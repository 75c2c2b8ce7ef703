// tarsk-index-bench: a load generator for the index protocol, for sizing an
// index node. It keeps a fixed number of calls in flight over asynchronous
// gRPC channels for a fixed time and prints throughput, latency percentiles
// and non-OK status counts.
//
// With --serve DIR it runs the node itself, on that data directory, in a
// process of its own. With --ceiling it also measures two do-nothing servers
// of the same gRPC stack (synchronous and callback API, each in its own
// process): runs alternate between them and the node, pair after pair, and the
// medians are compared with the better ceiling. With --compare-tls it measures
// what TLS costs the node in the same way.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CLI/CLI.hpp"
#include "absl/synchronization/mutex.h"
#include "bench/capacity.h"
#include "bench/load.h"
#include "base/files.h"
#include "bench/servers.h"
#include "bench/siege.h"
#include "cli/cli.h"
#include "guard/client_tls.h"
#include "guard/settings.h"

namespace tarsk::bench {
namespace {

// Prints to standard error and hands back the status, so that a check in main can report and leave
// in one statement: return Usage("...").
int Usage(const std::string& message) {
  std::cerr << "tarsk-index-bench: " << message << "\n"
            << "Usage: tarsk-index-bench [OPTIONS]\n"
            << "Run with --help for more information.\n";
  return toolcli::kUsageStatus;
}

// The cost of recording metrics: the same load alternately on a node that
// records none and on one that does, pair after pair, medians compared.
int CompareMetrics(const Config& cfg, const std::string& dir, int pairs) {
  // Both nodes stay up for the whole comparison, so each needs a data directory of its own below
  // `dir`.
  auto off = ChildServer::Start("node-without-metrics", dir + "/metrics-off");
  auto on = ChildServer::Start("node", dir + "/metrics-on");
  // When both fail, only the first one's error is printed. Returning drops both results, and with
  // them a node that did start.
  if (!off.ok() || !on.ok()) {
    std::cerr << "tarsk-index-bench: " << (off.ok() ? on.error() : off.error()).message() << "\n";
    return 1;
  }
  // Each node gets the same entries before the first run. Drain waits for the queue and the
  // compactions behind it, so the first node's background work is over before the second is
  // filled.
  for (ChildServer* node : {off->get(), on->get()}) {
    if (cfg.prefill > 0) node->Drain(Prefill(cfg, node->target()));
  }
  HashPicker picker(cfg);
  // Alternate gets pointers because the figures of every round collect in these two Series, which
  // Summarize and the ratio at the end read.
  Series without{"metrics off", (*off)->target()}, with{"metrics on", (*on)->target()};
  PrintHeader();
  Alternate(cfg, picker, {&without, &with}, pairs);
  Summarize(without);
  Summarize(with);
  // Calls/s are compared as a share and p99 as a factor: medians of 95000 with metrics and 100000
  // without print 95.0%, and 2.2 ms against 2.0 ms prints 1.10x. The floor of 1e-9 keeps a p99 of
  // zero from being a divisor.
  std::printf("metrics on / off: %.1f%% of the calls/s, p99 %.2fx\n",
              100.0 * Median(with.rates) / Median(without.rates),
              Median(with.p99s) / std::max(Median(without.p99s), 1e-9));
  return 0;
}

// Each round's ratio of `s` to `base`, run beside it: the machine's slower
// drifts cancel out of it.
std::vector<double> RoundRatios(const Series& s, const Series& base) {
  std::vector<double> ratios;
  // Rounds pair up by index, as far as the shorter series goes.
  for (size_t i = 0; i < s.rates.size() && i < base.rates.size(); ++i) {
    // A round in which the base made no calls has no ratio and is left out, so the result can be
    // shorter than the series: {80, 90} against {100, 0} gives just {0.8}. An index into it is
    // therefore not a round number.
    if (base.rates[i] > 0) ratios.push_back(s.rates[i] / base.rates[i]);
  }
  return ratios;
}

// What TLS costs: the same load alternately on the node in plaintext, with
// TLS, and with TLS, client certificates and node ids bound to them, each a
// process of its own, pair after pair, medians compared. The load presents
// the admin certificate, which may name every node id it uses. `certs` holds
// what scripts/dev-certs.sh makes.
int CompareTls(Config cfg, const std::string& dir, const std::string& certs, int pairs) {
  // Text for the node's settings file, one `key: value` to a line. The third variant appends its
  // own lines, so this must end with a newline.
  const std::string tls = "tls.certFile: " + certs + "/server.pem\ntls.keyFile: " + certs +
                          "/server-key.pem\n";
  // With the CA alone the client can check the server's certificate but presents none itself; the
  // copy below adds the certificate and key that the third node asks for.
  const guard::ClientTls server_only{.ca_file = certs + "/ca.pem"};
  guard::ClientTls with_cert = server_only;
  with_cert.cert_file = certs + "/admin.pem";
  with_cert.key_file = certs + "/admin-key.pem";
  // `sub` is the variant's directory below `dir`, `security` the text of its node's settings file,
  // and `tls` what the load uses to call that node. The last two must agree, or the calls fail.
  struct Variant {
    std::string label, sub, security;
    guard::ClientTls tls;
  } variants[] = {
      {"plaintext", "plaintext", guard::DefaultText(), {}},
      {"tls", "tls", tls, server_only},
      {"tls+client certs", "tls-client-certs",
       tls + "tls.clientCAFile: " + certs + "/ca.pem\nidentity.bindNodeIds: true\n", with_cert},
  };
  std::vector<std::unique_ptr<ChildServer>> nodes;
  for (const Variant& v : variants) {
    const std::string node_dir = dir + "/" + v.sub;
    // The error code is not looked at: if the directory is missing, the write that follows fails
    // and its error is the one reported.
    std::error_code ec;
    std::filesystem::create_directories(node_dir + "/configs", ec);
    // The settings must be on disk before the node starts, because the child loads them once on
    // its way up. A file left there by an earlier run is replaced, so the variant decides the
    // security and not the directory's past.
    base::Error err = base::files::WriteFileAtomic(
        node_dir + "/configs/" + guard::kSettingsFile, v.security, 0644);
    // A failed write is turned into the same result type as a failed start, so one check below
    // handles both.
    auto node = err.ok() ? ChildServer::Start("node", node_dir)
                         : base::Result<std::unique_ptr<ChildServer>>(err);
    if (!node.ok()) {
      std::cerr << "tarsk-index-bench: " << node.error().message() << "\n";
      return 1;
    }
    // Credentials are kept by target, so a single cfg can drive all three nodes, each in its own
    // way. The port is known only once the node runs, and the entry has to be there before Prefill
    // makes the first calls.
    if (v.tls.on()) cfg.tls[(*node)->target()] = v.tls;
    nodes.push_back(std::move(*node));
  }
  for (const auto& node : nodes) {
    if (cfg.prefill > 0) node->Drain(Prefill(cfg, node->target()));
  }
  // `series`, `nodes` and `variants` share their indexes, with plaintext at 0 as the base of every
  // ratio below.
  std::vector<Series> series;
  for (size_t i = 0; i < nodes.size(); ++i) {
    series.emplace_back(variants[i].label, nodes[i]->target(),
                        std::vector<pid_t>{nodes[i]->pid()});
  }
  HashPicker picker(cfg);
  PrintHeader();
  // The pointers lead into the vector, so nothing may be added to `series` from here on: growth
  // would move the elements.
  Alternate(cfg, picker, {&series[0], &series[1], &series[2]}, pairs);
  std::printf("\n");
  for (const Series& s : series) Summarize(s);
  const Series& plain = series[0];
  for (size_t i = 1; i < series.size(); ++i) {
    const Series& s = series[i];
    const std::vector<double> rounds = RoundRatios(s, plain);
    // Two views of the same runs. With plaintext rounds of 100, 200, 150 and TLS rounds of 80,
    // 100, 120, the medians give 100 / 150 = 0.67, while the rounds give 0.80, 0.50, 0.80, so a
    // median of 0.80 within 0.50 to 0.80. A wide gap between the two tells of a machine whose
    // speed changed during the comparison.
    std::printf("%s / plaintext: %.2f of the calls/s (round by round: median %.2f, %.2f to %.2f), "
                "p99 %.2fx\n",
                s.label.c_str(), Median(s.rates) / Median(plain.rates), Median(rounds),
                *std::min_element(rounds.begin(), rounds.end()),
                *std::max_element(rounds.begin(), rounds.end()),
                Median(s.p99s) / std::max(Median(plain.p99s), 1e-9));
    CompareCpu(s, plain);
  }
  // Stricter than a plain run: a single failed call to any of the three nodes fails the whole
  // comparison, since a refused call costs less than a served one and would distort the ratio. The
  // table is already printed by then, so the figures can still be read.
  for (const Series& s : series) {
    if (s.calls == 0 || s.failed > 0) {
      std::cerr << "tarsk-index-bench: " << s.failed << " of " << s.calls << " calls to the "
                << s.label << " node failed\n";
      return 1;
    }
  }
  return 0;
}

}  // namespace
}  // namespace tarsk::bench

// Binds the options to cfg and a few locals, then takes the first mode that applies: fleet or
// siege, capacity, metrics comparison, TLS comparison, and last the plain run, with or without
// ceilings. Each special mode checks its own combinations and returns, so code further down may
// rely on what the earlier checks ruled out. The plain run starts its servers, fills them,
// settles, notes the counters, alternates the runs and prints the summaries.
int main(int argc, char** argv) {
  using namespace tarsk::bench;
  // As the node does (see src/main.cc): no lock-graph check on every mutex.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  // Has to come before the option parser, which does not know this option: ChildServer::Start runs
  // this same program with it to get a server process. The directory is missing for the do-nothing
  // servers, which store nothing.
  if (argc >= 3 && std::string(argv[1]) == kChildOption) {
    return RunChild(argv[2], argc >= 4 ? argv[3] : "");
  }
  Config cfg;
  std::string serve_dir, profile;
  bool ceiling = false;
  // Zero stands for "not given" in all three. The range checks below refuse a typed 0, so the two
  // cannot be confused, and each mode can put in its own default for `pairs`.
  int pairs = 0, compare_metrics = 0, compare_tls = 0;
  std::string certs;
  tarsk::guard::ClientTls client_tls;
  double settle = 0;
  CLI::App app{"tarsk-index-bench: load generator for the index protocol"};
  app.name("tarsk-index-bench");
  tarsk::toolcli::AddVersion(app, "tarsk-index-bench");
  const CLI::Range at_least_one(1, std::numeric_limits<int>::max());
  app.add_option("-t,--target", cfg.target, "index node host:port (or use --serve)")
      ->check(tarsk::toolcli::HostPort());
  app.add_option("-m,--method", cfg.method, "register, write, writes, read, delete or mixed")
      ->check(CLI::IsMember({"register", "write", "writes", "read", "delete", "mixed"}))
      ->capture_default_str();
  app.add_option("-c,--concurrency", cfg.concurrency, "calls in flight")
      ->check(at_least_one)
      ->capture_default_str();
  app.add_option("--channels", cfg.channels, "gRPC channels (connections)")
      ->check(at_least_one)
      ->capture_default_str();
  app.add_option("--threads", cfg.threads, "client completion-queue threads")
      ->check(at_least_one)
      ->capture_default_str();
  // The measured time must be above zero, while the warm-up below may be left out with 0.
  app.add_option("-d,--duration", cfg.duration, "measured seconds per run")
      ->check(CLI::Range(0.001, 86400.0))
      ->capture_default_str();
  app.add_option("--warmup", cfg.warmup, "seconds before measuring, per run")
      ->check(CLI::Range(0.0, 86400.0))
      ->capture_default_str();
  app.add_option("--hashes", cfg.hashes, "distinct hashes used by the load")
      ->check(CLI::Range(int64_t{1}, std::numeric_limits<int64_t>::max()))
      ->capture_default_str();
  // A hash longer than this makes entry keys the store refuses.
  app.add_option("--hash-len", cfg.hash_len, "hash length in characters")
      ->check(CLI::Range(1, 8184))
      ->capture_default_str();
  app.add_option("--distribution", cfg.distribution,
                 "how hashes are picked: uniform, or zipf (popularity by rank, as cache traffic)")
      ->check(CLI::IsMember({"uniform", "zipf"}))
      ->capture_default_str();
  app.add_option("--zipf-exponent", cfg.zipf_exponent, "exponent of the Zipf law")
      ->check(CLI::Range(0.01, 10.0))
      ->capture_default_str();
  app.add_option("--node-ids", cfg.node_ids, "writer node ids 1..N (holders per hash)")
      ->check(at_least_one)
      ->capture_default_str();
  app.add_option("--group", cfg.group, "node group id")->capture_default_str();
  app.add_option("--batch", cfg.batch, "elements per writeKeys call")
      ->check(at_least_one)
      ->capture_default_str();
  app.add_option("--prefill", cfg.prefill,
                 "hashes written for every node id before measuring (entries: this x --node-ids)")
      ->check(CLI::NonNegativeNumber)
      ->capture_default_str();
  app.add_option("--read-ratio", cfg.read_ratio, "share of reads in the mixed load")
      ->check(CLI::Range(0.0, 1.0))
      ->capture_default_str();
  app.add_option("--settle", settle,
                 "seconds of the same load on the node before the first run, unmeasured, so "
                 "that its caches are as on a node that has served for a while")
      ->check(CLI::Range(0.0, 86400.0));
  app.add_option("--serve", serve_dir,
                 "run the node on this data dir, in a process of its own");
  std::string serve_also;
  app.add_option("--serve-also", serve_also,
                 "with --serve: a second node on this dir, the load spread over both (for a "
                 "store the two share: configs/store.yaml with backend: redis-cluster in each)");
  app.add_flag("--ceiling", ceiling,
               "also measure do-nothing servers (synchronous and callback API), alternating");
  app.add_option("--pairs", pairs, "rounds of alternating runs (default: 3 with --ceiling, else 1)")
      ->check(CLI::Range(1, 100));
  app.add_option("--compare-metrics", compare_metrics,
                 "with --serve: PAIRS of runs alternating a node without and with metrics")
      ->check(CLI::Range(1, 100));
  app.add_option("--compare-tls", compare_tls,
                 "with --serve and --certs: PAIRS of runs alternating the node in plaintext, with "
                 "TLS, and with TLS, client certificates and node ids bound to them")
      ->check(CLI::Range(1, 100));
  app.add_option("--certs", certs,
                 "with --compare-tls: a directory made by scripts/dev-certs.sh")
      ->check(CLI::ExistingDirectory);
  tarsk::guard::AddOptions(app, client_tls, "TARSK_BENCH_");
  app.add_option("--profile", profile,
                 "with --serve: write the node's CPU profile here (gperftools)");
  std::vector<int64_t> capacity;
  bool no_filter = false;
  double expire_after = 60;
  app.add_option("--capacity", capacity,
                 "with --serve: the capacity sheet for these entry counts (e.g. 1000000 10000000); "
                 "-c, -d and --pairs set its load runs")
      ->check(CLI::PositiveNumber);
  app.add_flag("--no-filter", no_filter,
               "with --capacity: nodes keep expired holders until the sweep removes them");
  app.add_option("--expire-after", expire_after,
                 "with --capacity: seconds after the fill starts when a third of the holders expire")
      ->check(CLI::PositiveNumber)
      ->capture_default_str();
  SiegeConfig siege_cfg;
  bool siege = false;
  int fleet = 0;
  app.add_option("--fleet", fleet,
                 "with --serve: hold N edge connections (one readKey call each) from "
                 "--addresses loopback addresses while the load runs beside them; e.g. 20000")
      ->check(at_least_one);
  app.add_flag("--siege", siege,
               "with --serve: the load quiet and beside an attack (silent connections, "
               "uncompressed and gzip-bomb requests from addresses outside the allow-list), "
               "--pairs rounds alternating");
  app.add_option("--addresses", siege_cfg.addresses,
                 "with --fleet or --siege: loopback source addresses, 127.0.0.2 on")
      ->check(CLI::Range(1, 60000))
      ->capture_default_str();
  app.add_option("--silent", siege_cfg.silent,
                 "with --siege: connections that never send a byte, reopened when closed")
      ->check(CLI::NonNegativeNumber)
      ->capture_default_str();
  app.add_option("--attack-mib", siege_cfg.attack_mib,
                 "with --siege: MiB of attack requests per siege run, counted inflated")
      ->check(CLI::Range(int64_t{1}, int64_t{1} << 30))
      ->capture_default_str();
  app.add_option("--attack-request-mib", siege_cfg.request_mib,
                 "with --siege: MiB of one attack request, inflated")
      ->check(CLI::Range(int64_t{1}, int64_t{4095}))
      ->capture_default_str();
  app.add_option("--attack-connections", siege_cfg.attack_connections,
                 "with --siege: attack requests under way at once")
      ->check(at_least_one)
      ->capture_default_str();
  app.add_option("--security-extra", siege_cfg.security_extra,
                 "with --fleet or --siege: a line appended to the node's security.yaml after "
                 "its allow-list (repeatable), e.g. 'limits.maxConnections: 30000'");
  // A status means the program ends here, before any server is started; without one the parsed
  // values are in place.
  if (auto status = tarsk::toolcli::Parse(app, argc, argv)) return *status;
  // Handled first, since these modes start their own node from `serve_dir` and share none of the
  // set-up further down. What they cannot combine with is refused by name instead of being
  // ignored.
  if (fleet > 0 || siege) {
    if (fleet > 0 && siege) return Usage("give one of --fleet and --siege");
    if (serve_dir.empty()) return Usage("--fleet and --siege need --serve DIR");
    if (ceiling || compare_metrics > 0 || compare_tls > 0 || !capacity.empty() ||
        !serve_also.empty() || client_tls.on()) {
      return Usage("--fleet and --siege run alone: leave out --ceiling, --compare-*, "
                   "--capacity, --serve-also and the TLS options");
    }
    // The edges' call: readKey, unless another is asked for.
    if (app.count("--method") == 0) cfg.method = "read";
    // At most one thread per call in flight and never fewer than one: --threads 8 with -c 2 runs 2
    // threads.
    cfg.threads = std::max(1, std::min(cfg.threads, cfg.concurrency));
    siege_cfg.dir = serve_dir;
    siege_cfg.pairs = pairs > 0 ? pairs : 3;
    if (fleet > 0) {
      siege_cfg.fleet = fleet;
      return RunFleet(cfg, siege_cfg);
    }
    return RunSiege(cfg, siege_cfg);
  }
  if (!capacity.empty()) {
    if (serve_dir.empty()) return Usage("--capacity needs --serve DIR");
    // Only these fields reach the capacity sheet; cfg itself is not handed on, so options such as
    // --method or --prefill have no effect on it.
    return RunCapacity({.dir = serve_dir,
                        .sizes = capacity,
                        .filter = !no_filter,
                        .expire_after = expire_after,
                        .concurrency = cfg.concurrency,
                        .duration = cfg.duration,
                        .warmup = cfg.warmup,
                        .pairs = pairs > 0 ? pairs : 3});
  }
  cfg.threads = std::max(1, std::min(cfg.threads, cfg.concurrency));
  // The two sides are equal when both options are missing or both are given, and each of those is
  // an error. With only --serve the left side is true and the right false, so the check passes.
  if (cfg.target.empty() == serve_dir.empty()) {
    return Usage("give exactly one of --target and --serve");
  }
  if ((compare_metrics > 0 || !profile.empty()) && serve_dir.empty()) {
    return Usage("--compare-metrics and --profile need --serve DIR");
  }
  // Goes ahead of the checks on --certs. The check above has made sure that there is a directory
  // to serve from.
  if (compare_metrics > 0) return CompareMetrics(cfg, serve_dir, compare_metrics);
  // A pair count without certificates and certificates without a pair count are both refused, so
  // past this line either both are set or neither is.
  if ((compare_tls > 0) != !certs.empty()) return Usage("--compare-tls and --certs go together");
  if (compare_tls > 0) {
    if (serve_dir.empty()) return Usage("--compare-tls needs --serve DIR");
    // CompareTls fills in the credentials per node itself, one of them plaintext, so a single set
    // from the command line has no place in it.
    if (client_tls.on()) {
      return Usage("--compare-tls calls each node as it needs: leave out --tls-ca, --cert and --key");
    }
    return CompareTls(cfg, serve_dir, certs, compare_tls);
  }
  // Set only now, after the modes that choose their own default: a ratio to a ceiling needs
  // several rounds, a plain measurement makes do with one.
  if (pairs == 0) pairs = ceiling ? 3 : 1;

  // Everything that can fail goes before the table.
  if (client_tls.on()) {
    // Targets given by --target are known already. A node started here gets its entry below, once
    // its port is known.
    for (const std::string& t : Targets(cfg.target)) cfg.tls[t] = client_tls;
  }
  // Held until main returns. Destroying a ChildServer ends its process, so each early return below
  // also stops whatever had been started by then.
  std::unique_ptr<ChildServer> node, second, null_sync, null_callback;
  std::string node_target = cfg.target;
  if (!serve_dir.empty()) {
    std::vector<std::string> env;
    if (!profile.empty()) {
      // A preloaded library has to be in the environment when a process starts, so the settings go
      // to the child; this process, which makes the load, is not profiled. The frequency is in
      // samples per second.
      env = {"LD_PRELOAD=libprofiler.so.0", "CPUPROFILE=" + profile, "CPUPROFILE_FREQUENCY=1000"};
    }
    auto started = ChildServer::Start("node", serve_dir, env);
    if (!started.ok()) {
      std::cerr << "tarsk-index-bench: " << started.error().message() << "\n";
      return 1;
    }
    node = std::move(*started);
    node_target = node->target();
    if (client_tls.on()) cfg.tls[node_target] = client_tls;
    std::fprintf(stderr, "serving from %s; its log goes to %s/node.log\n", serve_dir.c_str(),
                 serve_dir.c_str());
    if (!serve_also.empty()) {
      auto also = ChildServer::Start("node", serve_also, env);
      if (!also.ok()) {
        std::cerr << "tarsk-index-bench: " << also.error().message() << "\n";
        return 1;
      }
      second = std::move(*also);
      if (client_tls.on()) cfg.tls[second->target()] = client_tls;
      // Both addresses travel as one comma-separated string, which Prefill, the Driver and the
      // Series take as it stands.
      node_target += "," + second->target();
      std::fprintf(stderr, "and from %s\n", serve_also.c_str());
    }
  } else if (!Reachable(cfg, node_target, std::chrono::seconds(5))) {
    std::cerr << "tarsk-index-bench: cannot connect to " << node_target << "\n";
    return 1;
  }
  // The do-nothing servers speak plaintext and get no entry in cfg.tls, even when the node is
  // called over TLS. Both must be up before the table starts.
  if (ceiling) {
    auto sync = ChildServer::Start("null-sync", "");
    auto callback = ChildServer::Start("null-callback", "");
    if (!sync.ok() || !callback.ok()) {
      std::cerr << "tarsk-index-bench: " << (sync.ok() ? callback.error() : sync.error()).message()
                << "\n";
      return 1;
    }
    null_sync = std::move(*sync);
    null_callback = std::move(*callback);
  }
  if (cfg.prefill > 0) {
    const int64_t sent = Prefill(cfg, node_target);
    // Measure on applied data, not on a queue still draining.
    if (node) node->Drain(sent);
  } else if (cfg.method == "read" || cfg.method == "mixed") {
    // Data written before (a served directory, a running node): unless its
    // holders are registered, every read finds nobody to hand out, which is
    // not the read being measured.
    RegisterHoldersEverywhere(cfg, node_target);
  }

  // One picker serves the settling run and all measured ones, so the caches fill with the hashes
  // that the measured load goes on to ask for.
  const HashPicker picker(cfg);
  if (settle > 0) {
    // Works on a copy, so that the measured runs keep their own warm-up and duration. The warm-up
    // is zero because nothing in this run is kept: the driver and its figures go at the end of the
    // block.
    Config settling = cfg;
    settling.warmup = 0;
    settling.duration = settle;
    Driver driver(settling, picker, node_target);
    RunWithProgress(driver, "settling", cfg.method);
  }
  // Stays empty with --target, where the node is not a child of this process.
  std::vector<pid_t> node_pids;
  for (const ChildServer* n : {node.get(), second.get()}) {
    if (n != nullptr) node_pids.push_back(n->pid());
  }
  Series served{node ? "node" : "service", node_target, node_pids};
  std::vector<Series> ceilings;
  if (ceiling) {
    ceilings.emplace_back("ceiling (sync)", null_sync->target(),
                          std::vector<pid_t>{null_sync->pid()});
    ceilings.emplace_back("ceiling (callback)", null_callback->target(),
                          std::vector<pid_t>{null_callback->pid()});
  }
  std::vector<Series*> order = {&served};
  // The addresses are taken after the last emplace_back, as a growing vector would move its
  // elements and leave them dangling.
  for (Series& c : ceilings) order.push_back(&c);
  // The node counts from its start, prefill and settling included, so the values from before the
  // runs are noted here and subtracted at the end.
  const double applied_before = node ? node->Metric("tarsk_index_queue_applied_total") : 0;
  // The labels are part of the series' name: Metric looks for this text literally, quotes and
  // braces included.
  const std::string hit_series = "tarsk_index_holder_cache_reads_total{result=\"hit\"}";
  const std::string miss_series = "tarsk_index_holder_cache_reads_total{result=\"miss\"}";
  const double hits_before = node ? node->Metric(hit_series) : 0;
  const double misses_before = node ? node->Metric(miss_series) : 0;
  // The clock covers everything Alternate does: warm-ups, and with --ceiling also the runs on the
  // other servers.
  const auto start = Clock::now();
  PrintHeader();
  Alternate(cfg, picker, order, pairs);
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

  std::printf("\n");
  Summarize(served);
  if (ceiling) {
    for (const Series& c : ceilings) Summarize(c);
    // The better ceiling is chosen once, by its median rate, and then serves for all rounds; a tie
    // goes to the synchronous one. Medians of 90000 and 120000 pick the callback server, and a
    // node at 60000 then prints 0.50.
    const Series& best =
        Median(ceilings[0].rates) >= Median(ceilings[1].rates) ? ceilings[0] : ceilings[1];
    std::printf("%s / better ceiling (%s): %.2f of the calls/s, p99 %.2fx\n",
                served.label.c_str(), best.label.c_str(), Median(served.rates) / Median(best.rates),
                Median(served.p99s) / std::max(Median(best.p99s), 1e-9));
    // The machine's own speed drifts over minutes; a run's ratio to the
    // ceiling run beside it in the same round cancels most of that drift.
    std::vector<double> ratios;
    for (size_t i = 0; i < served.rates.size() && i < best.rates.size(); ++i) {
      if (best.rates[i] > 0) ratios.push_back(served.rates[i] / best.rates[i]);
    }
    // The smallest and largest are read through iterators, which an empty vector does not have.
    if (!ratios.empty()) {
      std::printf("%s / better ceiling, round by round: median %.2f (%.2f to %.2f)\n",
                  served.label.c_str(), Median(ratios),
                  *std::min_element(ratios.begin(), ratios.end()),
                  *std::max_element(ratios.begin(), ratios.end()));
    }
    CompareCpu(served, best);
  }
  if (node) {
    // Divided by the whole elapsed time, this is an average that also counts the time the load
    // spent elsewhere, not the node's peak rate.
    const double applied = node->Metric("tarsk_index_queue_applied_total") - applied_before;
    std::printf("store: %.0f queued operations applied/s over the whole run, %.0f still queued\n",
                applied / elapsed, node->Metric("tarsk_index_queue_depth"));
    // The first node's cache only: with --serve-also the second one's share
    // is about the same.
    const double hits = node->Metric(hit_series) - hits_before;
    const double misses = node->Metric(miss_series) - misses_before;
    // Metric gives -1 for a series it cannot read. A failed first reading shows in the `before`
    // values, a failed second one as a difference below zero; either way no line is printed, and
    // neither is one without reads. Going from 100 hits and 50 misses to 400 and 150 leaves 300
    // and 100, so 75%.
    if (hits_before >= 0 && misses_before >= 0 && hits >= 0 && misses >= 0 && hits + misses > 0) {
      std::printf("holder cache: %.0f%% of the reads were hits\n", 100 * hits / (hits + misses));
    }
  }
  // Fails only when not a single call got through. A run with some failed calls still ends with 0,
  // its failures being part of the printed summary.
  if (served.calls == 0 || served.failed == served.calls) {
    std::cerr << "tarsk-index-bench: no call succeeded\n";
    return 1;
  }
  return 0;
}
