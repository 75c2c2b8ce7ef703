// The command dispatcher of the executable: one table of command words
// ("directives"), each with what it runs. The built-in words (help, version
// and the service words start, stop, restart, status) are its first rows;
// the program adds its own after them.
//
// Output goes to the stream given at construction (standard output by
// default), one line per message. Not thread-safe; one per process run.
#ifndef TARSK_APPS_APP_CMD_H_
#define TARSK_APPS_APP_CMD_H_

#include <functional>
#include <iostream>
#include <string>
#include <vector>

namespace tarsk::apps {

struct CommandHelpOption {
  std::string Code;
  std::string Description;
};

class AppCmd;

struct Directive {
  std::string Arg;
  std::function<void()> Callback;
  // Instead of Callback, for directives that need the dispatcher running them
  // (the restart after an upgrade) or the words after their own.
  std::function<void(AppCmd& app, const std::vector<std::string>& args)> AppCallback;
};

// Text of the tool chain that built this executable, e.g. "gcc 12.2.0".
std::string ToolChainVersion();

class AppCmd {
 public:
  explicit AppCmd(std::ostream& out = std::cout);

  AppCmd& Product(std::string product);
  AppCmd& Version(std::string version);
  AppCmd& Usage(std::string usage);
  AppCmd& Option(std::string code, std::string description);
  AppCmd& AppendString(std::string line);
  // Adds a directive; directives are searched in the order they were added,
  // after the built-in words.
  AppCmd& On(std::string arg, std::function<void()> callback);
  // The same for a callback that receives this dispatcher and the words after
  // the directive's own.
  AppCmd& On(std::string arg,
             std::function<void(AppCmd& app, const std::vector<std::string>& args)> callback);

  // Actions of the built-in "start", "stop", "restart" and "status" words.
  struct ServiceActions {
    std::function<void()> start, stop, restart, status;
  };
  AppCmd& Service(ServiceActions actions);

  // Called before the default action, only when there is no command word
  // (installs the run log of the node process).
  AppCmd& BeforeDefault(std::function<void()> hook);

  // Runs the action of the "restart" word; the upgrade command calls it once
  // the new release is installed.
  void RunRestart();

  // Dispatches on args[1] (args[0] is the program); further words go only to
  // directives added with an AppCmd& callback.
  void Run(const std::vector<std::string>& args, const std::function<void()>& default_action);

  void Print();
  void runVersion();

 private:
  const Directive* findDirective(const std::string& arg) const;
  void runDirective(const Directive& d, const std::vector<std::string>& args);
  void runService(const std::function<void()>& action);

  std::ostream& out_;
  std::string product_;
  std::string version_;
  std::vector<std::string> usages_;
  std::vector<CommandHelpOption> options_;
  std::vector<std::string> appendStrings_;
  std::vector<Directive> directives_;
  ServiceActions service_;
  std::function<void()> before_default_;
};

}  // namespace tarsk::apps

#endif  // TARSK_APPS_APP_CMD_H_
