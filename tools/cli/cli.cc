#include "cli/cli.h"

#include <iostream>
#include <string>

#include "consts/consts.h"

namespace tarsk::toolcli {

void AddVersion(CLI::App& app, std::string_view tool) {
  app.set_version_flag("--version", std::string(tool) + " " + std::string(consts::kVersion));
}

std::optional<int> Parse(CLI::App& app, int argc, char** argv) {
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
    const std::string help = where->help();
    const size_t at = help.find("Usage:");
    const std::string usage =
        at == std::string::npos ? std::string() : help.substr(at, help.find('\n', at) - at);
    std::cerr << app.get_name() << ": " << e.what() << "\n"
              << usage << "\nRun with --help for more information.\n";
    return kUsageStatus;
  }
}

}  // namespace tarsk::toolcli
