// The executable's entry point: its dispatcher table and the default action.
#ifndef TARSK_APPS_ENTRY_H_
#define TARSK_APPS_ENTRY_H_

#include <iostream>
#include <string>
#include <vector>

#include "apps/app_cmd.h"
#include "utils/service.h"

namespace tarsk::apps {

// The dispatcher with this program's identity, help lines and directives.
// `service_env` is what the "service" directive installs into; only Main()
// passes the real system (utils::SystemServiceEnv()).
AppCmd NewMainAppCmd(std::ostream& out, utils::ServiceEnv service_env);

// Runs the executable for `args` (args[0] is the program). Always returns 0:
// commands report problems in their output, never through the exit status.
int Main(const std::vector<std::string>& args);

}  // namespace tarsk::apps

#endif  // TARSK_APPS_ENTRY_H_
