#include "cli/cli.h"

#include <iostream>
#include <string>

#include "consts/consts.h"
#include "iputils/iputils.h"

namespace tarsk::toolcli {

void AddVersion(CLI::App& app, std::string_view tool) {
  app.set_version_flag("--version", std::string(tool) + " " + std::string(consts::kVersion));
}

CLI::Validator HostPort() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        return iputils::SplitHostPort(text) ? "" : "expected host:port, got " + text;
      },
      "HOST:PORT");
}

CLI::Validator Port() { return CLI::Range(0, 65535); }

namespace {

// "a, b and c".
std::string Subcommands(const CLI::App& app) {
  std::string names;
  const auto subs = app.get_subcommands([](const CLI::App*) { return true; });
  for (size_t i = 0; i < subs.size(); ++i) {
    if (i > 0) names += i + 1 == subs.size() ? " and " : ", ";
    names += subs[i]->get_name();
  }
  return names;
}

// The first word of the command line that is neither an option nor the value
// of one: what the user meant as the subcommand.
std::string FirstWord(const CLI::App& app, int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view word = argv[i];
    if (!word.starts_with("-")) return std::string(word);
    if (word.find('=') != std::string_view::npos) continue;
    const CLI::Option* option = app.get_option_no_throw(std::string(word));
    if (option != nullptr && option->get_type_size() > 0) ++i;  // its value
  }
  return "";
}

}  // namespace

std::optional<int> Parse(CLI::App& app, int argc, char** argv) {
  const bool has_subcommands =
      !app.get_subcommands([](const CLI::App*) { return true; }).empty();
  if (has_subcommands && argc >= 2 && std::string_view(argv[1]) == "help") {
    std::cout << app.help();
    return 0;
  }
  try {
    app.parse(argc, argv);
    return std::nullopt;
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help();
    return 0;
  } catch (const CLI::CallForAllHelp&) {
    std::cout << app.help("", CLI::AppFormatMode::All);
    return 0;
  } catch (const CLI::CallForVersion& e) {
    std::cout << e.what() << "\n";
    return 0;
  } catch (const CLI::ParseError& e) {
    // The usage line of the (sub)command the error belongs to.
    const CLI::App* where = &app;
    for (const CLI::App* sub : app.get_subcommands()) where = sub;
    if (has_subcommands && where == &app) {
      // No known subcommand given (a typo, or none at all): say which there are.
      const std::string word = FirstWord(app, argc, argv);
      std::cerr << app.get_name() << ": "
                << (word.empty() ? std::string(e.what()) : "unknown command '" + word + "'") << "\n"
                << "commands: " << Subcommands(app) << "\n"
                << "Run with --help for more information.\n";
      return kUsageStatus;
    }
    const std::string help = where->help();
    const size_t at = help.find("Usage:");
    std::string usage =
        at == std::string::npos ? std::string() : help.substr(at, help.find('\n', at) - at);
    // A subcommand's usage names the subcommand alone; put the tool before it.
    if (where != &app && usage.starts_with("Usage: " + where->get_name())) {
      usage.insert(7, app.get_name() + " ");
    }
    std::cerr << app.get_name() << ": " << e.what() << "\n"
              << usage << "\nRun with --help for more information.\n";
    return kUsageStatus;
  }
}

}  // namespace tarsk::toolcli
