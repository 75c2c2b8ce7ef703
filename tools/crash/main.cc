// tarsk-crash: the driver and verifier of scripts/crash-test.sh, which kills a
// real node at random instants and checks what it promised after each kill.
//
//   load         drive writes and deletes, read each back until seen, and
//                record what was seen in the ledger; ends when the node goes
//                away, on SIGINT/SIGTERM, or after --seconds; SIGUSR1 marks
//                an instant (a Redis master killed)
//   verify       read every entry of the ledger back and compare
//   check-cache  judge the registry cache file against the one before
//   kill-when    kill a process group a given time after a program starts in it
//   free-port    print a free TCP port of 127.0.0.1
//
// Figures go to standard output as one line of name=value pairs. Exit status:
// 0 when everything held, 3 when a promise broke, 1 when the work could not
// be done, 2 for a usage error.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CLI/CLI.hpp"
#include "base/files.h"
#include "cli/cli.h"
#include "crash/cache_check.h"
#include "crash/killer.h"
#include "crash/load.h"
#include "crash/verify.h"
#include "iputils/iputils.h"

namespace {

using namespace tarsk::crash;

constexpr int kBroken = 3;

// Returns the exit status so that callers can write return Fail(...); the message goes to standard
// error, apart from the figures.
int Fail(const std::string& message) {
  std::cerr << "tarsk-crash: " << message << "\n";
  return 1;
}

// Nullopt for a missing file keeps it apart from an empty one, which gives an empty string;
// ClassifyCache is told the difference.
std::optional<std::string> ReadIfThere(const std::string& path) {
  if (!tarsk::base::files::Exists(path)) return std::nullopt;
  tarsk::base::Result<std::string> text = tarsk::base::files::ReadFile(path);
  if (!text.ok()) return std::nullopt;
  return *text;
}

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays zero, which lets the kernel pick a free one at bind; getsockname then tells
  // which.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return Fail("no free port: " + tarsk::base::files::ErrnoText(errno));
  }
  std::cout << ntohs(addr.sin_port) << "\n";
  ::close(fd);
  return 0;
}

int RunLoad(LoadOptions options) {
  // Signals are taken by one waiter; blocked before any other thread exists.
  sigset_t signals;
  sigemptyset(&signals);
  for (int s : {SIGINT, SIGTERM, SIGUSR1}) sigaddset(&signals, s);
  // New threads inherit this mask. With the signals blocked in them all, none interrupts a gRPC or
  // load thread, and sigwait below receives them.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  Load load(std::move(options));
  std::thread([&load, signals] {
    while (true) {
      int sig = 0;
      if (sigwait(&signals, &sig) != 0) return;
      // SIGUSR1 leaves the loop waiting, so a stop can follow the mark, and a second SIGUSR1 moves
      // the mark.
      if (sig == SIGUSR1) {
        load.Mark();
      } else {
        load.Stop();
      }
    }
  }).detach();
  // std::endl flushes, so a script that reads this through a pipe sees "ready" at once, not when
  // the buffer fills.
  auto figures = load.Run([] { std::cout << "ready" << std::endl; });
  if (!figures.ok()) return Fail(figures.error().message());
  const LoadFigures& f = *figures;
  // Kept on a line of its own because the message may hold blanks, which would break up the
  // name=value pairs.
  if (!f.first_error_after_mark.empty()) {
    std::cout << "first error after the mark: " << f.first_error_after_mark << "\n";
  }
  // The casts drop fractions, so 12.9 prints as 12, and the -1 that stands for no such event stays
  // -1.
  std::cout << "load sent=" << f.sent << " acked=" << f.acked << " failed=" << f.failed
            << " confirmed_writes=" << f.confirmed_writes
            << " confirmed_deletes=" << f.confirmed_deletes << " uncertain=" << f.uncertain
            << " never_applied=" << f.never_applied << " wrong_holder=" << f.wrong_holder
            << " read_errors=" << f.read_errors << " max_visible_ms=" << static_cast<int64_t>(f.max_visible_ms)
            << " errors_after_mark=" << f.errors_after_mark
            << " mark_to_visible_ms=" << static_cast<int64_t>(f.mark_to_visible_ms)
            << " probe_found=" << f.probe_found << " probe_missing=" << f.probe_missing
            << " probe_errors=" << f.probe_errors
            << " probe_last_miss_ms=" << static_cast<int64_t>(f.probe_last_miss_ms)
            << " probe_max_ms=" << static_cast<int64_t>(f.probe_max_ms);
  // The names depend on the codes that occurred: three calls failing with UNAVAILABLE, code 14,
  // print errors_after_mark_code_14=3.
  for (const auto& [code, count] : f.error_codes_after_mark) {
    std::cout << " errors_after_mark_code_" << code << "=" << count;
  }
  std::cout << std::endl;
  // A wrong address is a broken promise whatever happened to the node. Failed, uncertain or never
  // applied operations do not fail the run; they stand in the ledger as U for verify to settle.
  return f.wrong_holder > 0 ? kBroken : 0;
}

int RunVerify(const VerifyOptions& options) {
  auto figures = Verify(options);
  if (!figures.ok()) return Fail(figures.error().message());
  const VerifyFigures& f = *figures;
  for (const std::string& e : f.examples) std::cout << "example: " << e << "\n";
  std::cout << "verify checked=" << f.checked << " written_ok=" << f.written_ok
            << " deleted_ok=" << f.deleted_ok << " lost=" << f.lost
            << " resurrected=" << f.resurrected << " wrong_holder=" << f.wrong_holder
            << " uncertain=" << f.uncertain << " uncertain_present=" << f.uncertain_present
            << " unreadable=" << f.unreadable << std::endl;
  // The order matters: with entries unreadable the check is incomplete, so this outranks any
  // breach found among the others and gives 1, not 3.
  if (f.unreadable > 0) return 1;
  // Tested ahead of accept_losses, which excuses losses but not wrong addresses.
  if (f.wrong_holder > 0) return kBroken;
  // With lost=2 the status is 3, or 0 under --accept-losses.
  if (!options.accept_losses && (f.lost > 0 || f.resurrected > 0)) return kBroken;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"tarsk-crash: load, verification and checks of the crash harness"};
  app.name("tarsk-crash");
  tarsk::toolcli::AddVersion(app, "tarsk-crash");
  // Exactly one subcommand, so the shared variables below are filled by one of them.
  app.require_subcommand(1);

  std::string target, ledger;
  uint64_t group = 1, reader = 999;
  std::vector<std::string> holder_texts, register_texts;
  // A CLI11 validator accepts by returning an empty string; other text is the error shown to the
  // user.
  const CLI::Validator holder_check(
      [](std::string& text) -> std::string {
        auto h = ParseHolder(text);
        return h.ok() ? "" : h.error().message();
      },
      "ID:IP");
  const CLI::Validator registration_check(
      [](std::string& text) -> std::string {
        auto r = ParseRegistration(text);
        return r.ok() ? "" : r.error().message();
      },
      "ID:GROUP:IP");
  // Both subcommands bind the same variables; the values are copied into the chosen one's options
  // at the end of main.
  auto common = [&](CLI::App* sub) {
    sub->add_option("-t,--target", target, "index node host:port")->required();
    sub->add_option("--ledger", ledger, "the ledger file")->required();
    sub->add_option("--group", group, "node group of the holders and the reader")
        ->capture_default_str();
    sub->add_option("--holder", holder_texts, "a holder, ID:IP (repeat)")
        ->required()
        ->check(holder_check);
    sub->add_option("--reader", reader, "node id that reads")->capture_default_str();
  };

  LoadOptions load;
  auto* load_cmd = app.add_subcommand("load", "drive writes and deletes and record what was seen");
  common(load_cmd);
  // The lower bound keeps Run from dividing by zero when it computes 1 / rate.
  load_cmd->add_option("--rate", load.rate, "operations a second")
      ->check(CLI::Range(1.0, 1e6))
      ->capture_default_str();
  // At 0 no delete is sent; at 1 writes still happen whenever no confirmed entry is there to
  // delete.
  load_cmd->add_option("--delete-share", load.delete_share, "share of deletes")
      ->check(CLI::Range(0.0, 1.0))
      ->capture_default_str();
  load_cmd->add_option("--seconds", load.seconds, "time limit (0: none)")
      ->check(CLI::Range(0.0, 86400.0))
      ->capture_default_str();
  load_cmd->add_option("--seed", load.seed, "seed of the hashes and choices")->capture_default_str();
  load_cmd->add_option("--drain", load.drain_seconds, "seconds to read back after the end")
      ->check(CLI::Range(0.0, 3600.0))
      ->capture_default_str();
  load_cmd->add_option("--confirm-limit", load.confirm_limit_seconds,
                       "seconds after which an unseen operation counts as never applied")
      ->check(CLI::Range(0.1, 3600.0))
      ->capture_default_str();
  load_cmd->add_flag("--through-failures", load.through_failures,
                     "failed calls do not end the load (a failover); only a signal or time does");

  VerifyOptions verify;
  auto* verify_cmd = app.add_subcommand("verify", "read every entry of the ledger back");
  common(verify_cmd);
  verify_cmd->add_option("--register", register_texts, "also register ID:GROUP:IP (repeat)")
      ->check(registration_check);
  verify_cmd->add_flag("--accept-losses", verify.accept_losses,
                       "count lost and resurrected entries, then take them as found");

  std::string cache_file, old_file;
  std::vector<std::string> registered_texts;
  auto* cache_cmd = app.add_subcommand("check-cache", "judge a registry cache file");
  cache_cmd->add_option("--file", cache_file, "the cache file after the crash")->required();
  cache_cmd->add_option("--old", old_file, "a copy of it from before the life (may be missing)")
      ->required();
  cache_cmd->add_option("--registered", registered_texts, "registered in this life, ID:GROUP:IP")
      ->check(registration_check);

  KillOptions kill;
  int64_t delay_us = 0;
  auto* kill_cmd = app.add_subcommand(
      "kill-when", "SIGKILL a process group a given time after a program starts in it");
  // KillWhenRunning passes the negated group to kill(), where 0 means the caller's own group and
  // -1 every process it may signal; hence the lower bound of 2.
  kill_cmd->add_option("--group", kill.group, "the process group")
      ->required()
      ->check(CLI::Range(2, std::numeric_limits<int>::max()));
  kill_cmd->add_option("--program", kill.program, "the program's process name")->required();
  // Read as a plain number and turned into a chrono duration after parsing; the largest value is
  // 60 seconds.
  kill_cmd->add_option("--delay-us", delay_us, "microseconds after it was seen")
      ->check(CLI::Range(int64_t{0}, int64_t{60000000}))
      ->capture_default_str();

  auto* port_cmd = app.add_subcommand("free-port", "print a free TCP port of 127.0.0.1");

  // A set status ends the program here, so the code below runs only on arguments that passed their
  // checks.
  if (auto status = tarsk::toolcli::Parse(app, argc, argv)) return *status;
  if (*port_cmd) return FreePort();
  if (*kill_cmd) {
    kill.delay = std::chrono::microseconds(delay_us);
    auto outcome = KillWhenRunning(kill);
    if (!outcome.ok()) return Fail(outcome.error().message());
    // The status is 0 even when the program was not seen: the caller tells the cases apart by the
    // figures, such as seen=1 killed=0 for a group that ended during the delay.
    std::cout << "kill seen=" << outcome->seen << " killed=" << outcome->killed << std::endl;
    return 0;
  }

  if (*cache_cmd) {
    std::vector<Registration> registered;
    // Dereferenced without a test because registration_check has already parsed the same text
    // during Parse.
    for (const std::string& t : registered_texts) registered.push_back(*ParseRegistration(t));
    CacheVerdict v = ClassifyCache(ReadIfThere(cache_file), ReadIfThere(old_file), registered);
    std::cout << "cache=" << CacheStateName(v.state);
    if (!v.reason.empty()) std::cout << " reason=" << v.reason;
    std::cout << std::endl;
    // Old and new are both sound outcomes, so they share status 0.
    return v.state == CacheState::kBroken ? kBroken : 0;
  }

  std::vector<Holder> holders;
  for (const std::string& t : holder_texts) holders.push_back(*ParseHolder(t));
  // --target has no validator, so its form is checked here for both load and verify.
  if (!tarsk::iputils::SplitHostPort(target)) return Fail("expected host:port, got " + target);
  if (*load_cmd) {
    load.target = target;
    load.ledger = ledger;
    load.group = group;
    load.holders = holders;
    load.reader = reader;
    return RunLoad(std::move(load));
  }
  verify.target = target;
  verify.ledger = ledger;
  verify.group = group;
  verify.holders = holders;
  verify.reader = reader;
  for (const std::string& t : register_texts) verify.also_register.push_back(*ParseRegistration(t));
  return RunVerify(verify);
}
