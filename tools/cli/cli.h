// Command-line handling shared by the development and operator tools
// (tarsk-edge, tarsk-index-bench, tarsk-devcp), so they all answer the same
// way: --help and --version on stdout with status 0, a usage error on stderr
// with the usage line and status 2, before any work is done.
#ifndef TARSK_TOOLS_CLI_CLI_H_
#define TARSK_TOOLS_CLI_CLI_H_

#include <optional>
#include <string_view>

#include "CLI/CLI.hpp"

namespace tarsk::toolcli {

// Exit status of a command line that makes no sense.
inline constexpr int kUsageStatus = 2;

// Adds --version, which prints "<tool> <version>".
void AddVersion(CLI::App& app, std::string_view tool);

// Accepts "host:port" with a port of 1 to 65535 (IPv6 hosts bracketed), so a
// mistyped address is a usage error rather than a failed connection.
CLI::Validator HostPort();

// Accepts a TCP port, 0 to 65535 (0: one the system picks).
CLI::Validator Port();

// Parses the command line. Returns nothing when the tool should go on, or the
// status it should end with: 0 after --help, --version or (for a tool with
// subcommands) the word "help"; kUsageStatus after an error, which is printed
// as "<tool>: <error>" followed by the usage line, or the list of subcommands
// when none was recognised, and a pointer to --help.
std::optional<int> Parse(CLI::App& app, int argc, char** argv);

}  // namespace tarsk::toolcli

#endif  // TARSK_TOOLS_CLI_CLI_H_
