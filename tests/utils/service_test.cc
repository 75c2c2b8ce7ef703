/*
 * Tests service installation against a temporary directory instead of the real host. FakeSystem
 * supplies the paths, the program lookup, the user id and the two ways of starting programs; an
 * install test sets it up, hands Env() to a ServiceManager, calls Install and compares the files
 * written, the argument lists recorded and the error message. The last two tests start real
 * processes: one runs the installed init script against a stub executable, the other checks how
 * RunProgram words an exit status or a signal.
 */
#include "utils/service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "base/files.h"
#include "test_support/temp_dir.h"

namespace tarsk::utils {
namespace {

namespace fs = std::filesystem;
using test_support::ReadFile;
using test_support::TempDir;
using Argv = std::vector<std::string>;

constexpr char kExe[] = "/opt/node/bin/tarsk-index";

// The full unit text expected from Install, compared byte for byte, so key order and the missing
// final newline count. Only ExecStart varies between cases.
std::string UnitWithStart(const std::string& start) {
  return "[Unit]\n"
         "Description=Tarsk Index Service\n"
         "Before=shutdown.target\n"
         "After=network-online.target\n"
         "\n"
         "[Service]\n"
         "Type=simple\n"
         "Restart=always\n"
         "RestartSec=1s\n"
         "LimitNOFILE=1048576\n"
         "RuntimeDirectory=tarsk-index\n"
         "Environment=TMPDIR=/run/tarsk-index\n"
         "ExecStart=" + start + "\n"
         "ExecStop=/opt/node/bin/tarsk-index stop\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target";
}

// The mask drops the file type and keeps the permission bits. A file that can't be examined gives
// 0, which matches none of the modes expected here.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// A system made of a temporary directory: programs "found" per `programs`,
// every program started recorded instead of run.
struct FakeSystem {
  // Creates the parent directories, since WriteFile makes none. Only a reference to dir is kept,
  // so the TempDir must outlive this object.
  explicit FakeSystem(const TempDir& dir) : dir(dir) {
    fs::create_directories(dir / "etc/systemd/system");
    fs::create_directories(dir / "etc/init.d");
  }

  // The callbacks hold this object's address, so it must stay in place while a manager uses the
  // result. They read programs, uid and run_error when called, so a test may still change these
  // after Env().
  ServiceEnv Env() {
    return ServiceEnv{
        .unit_path = dir / "etc/systemd/system/tarsk-index.service",
        .init_script_path = dir / "etc/init.d/tarsk-index",
        .find_in_path = [this](std::string_view name) -> base::Result<std::string> {
          auto it = programs.find(std::string(name));
          if (it == programs.end()) return base::Error::New(std::string(name) + " not found");
          return it->second;
        },
        .uid = [this] { return uid; },
        .launch = [this](const Argv& argv) {
          launched.push_back(argv);
          return base::Error();
        },
        .run = [this](const Argv& argv) {
          waited.push_back(argv);
          return run_error;
        },
    };
  }
  std::string unit() const { return dir / "etc/systemd/system/tarsk-index.service"; }
  std::string init_script() const { return dir / "etc/init.d/tarsk-index"; }

  const TempDir& dir;
  std::map<std::string, std::string> programs;
  uint32_t uid = 0;
  base::Error run_error;
  std::vector<Argv> launched, waited;
};

TEST(ServiceTest, SystemdUnit) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> programs;
    base::Error enable_error;
    std::string want_start, want_error;
  } cases[] = {
      {"with bash",
       {{"systemctl", "/bin/systemctl"}, {"bash", "/usr/bin/bash"}},
       {},
       "/usr/bin/bash -c \"/opt/node/bin/tarsk-index daemon\"",
       ""},
      {"without bash", {{"systemctl", "/bin/systemctl"}}, {}, "/opt/node/bin/tarsk-index daemon",
       ""},
      {"enable fails", {{"systemctl", "/bin/systemctl"}}, base::Error::New("exit status 1"),
       "/opt/node/bin/tarsk-index daemon", "exit status 1"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    FakeSystem sys(dir);
    sys.programs = c.programs;
    sys.run_error = c.enable_error;
    // A unit left writable by others must not stay so.
    ASSERT_TRUE(test_support::WriteFile(sys.unit(), "old"));
    ::chmod(sys.unit().c_str(), 0666);

    ServiceManager manager(dir.path(), sys.Env());
    base::Error err = manager.Install(kExe);
    EXPECT_EQ(err.message(), c.want_error) << c.name;
    EXPECT_EQ(ReadFile(sys.unit()), UnitWithStart(c.want_start)) << c.name;
    EXPECT_EQ(ModeOf(sys.unit()), 0644u) << c.name;
    // These two go through launch, which always succeeds here; enable goes through run, so its
    // error is the one Install returns. In the failing case the unit is still written in full and
    // the same commands are recorded.
    EXPECT_EQ(sys.launched, (std::vector<Argv>{{"/bin/systemctl", "stop", "tarsk-index.service"},
                                               {"/bin/systemctl", "daemon-reload"}}))
        << c.name;
    EXPECT_EQ(sys.waited, (std::vector<Argv>{{"/bin/systemctl", "enable", "tarsk-index.service"}}))
        << c.name;
    EXPECT_FALSE(base::files::Exists(sys.init_script())) << c.name;
  }
}

TEST(ServiceTest, InitScriptWithoutSystemd) {
  const std::string shipped = std::string(TARSK_SOURCE_DIR) + "/deploy/init.d/tarsk-index";
  // What a case puts at scripts/tarsk-index under the root: nothing, the shipped script, an empty
  // file, or a directory, which exists yet can't be read as a file.
  enum Template { kNone, kShipped, kEmpty, kDirectory };
  using Programs = std::map<std::string, std::string>;
  const Programs chkconfig = {{"chkconfig", "/sbin/chkconfig"}};
  const Programs update_rc_d = {{"update-rc.d", "/usr/sbin/update-rc.d"}};
  const Programs both = {{"chkconfig", "/sbin/chkconfig"},
                         {"update-rc.d", "/usr/sbin/update-rc.d"}};
  const Argv chkconfig_add = {"/sbin/chkconfig", "--add", "tarsk-index"};
  const Argv update_rc_d_defaults = {"/usr/sbin/update-rc.d", "tarsk-index", "defaults"};
  struct Case {
    std::string name;
    Template with_template;
    Programs programs;
    base::Error register_error;  // of the program that is waited for
    std::string want_error;      // "$T" stands for the template's path
    bool want_script;
    // update-rc.d is expected in waited and chkconfig in launched, so register_error can only
    // surface in the update-rc.d cases.
    std::vector<Argv> want_launched, want_waited;
  } cases[] = {
      {"chkconfig", kShipped, chkconfig, {}, "", true, {chkconfig_add}, {}},
      // Debian and its derivatives.
      {"update-rc.d", kShipped, update_rc_d, {}, "", true, {}, {update_rc_d_defaults}},
      {"update-rc.d before chkconfig", kShipped, both, {}, "", true, {}, {update_rc_d_defaults}},
      {"update-rc.d fails", kShipped, update_rc_d, base::Error::New("exit status 1"),
       "'update-rc.d tarsk-index defaults' failed: exit status 1", true, {},
       {update_rc_d_defaults}},
      // Nothing is written that nothing would run.
      {"no init system", kShipped, {}, {},
       "none of 'systemctl', 'update-rc.d' or 'chkconfig' is on PATH", false, {}, {}},
      {"no template", kNone, chkconfig, {}, "'scripts/tarsk-index' file not exists", false, {}, {}},
      {"empty template", kEmpty, chkconfig, {}, "'scripts/tarsk-index' file is empty", false, {},
       {}},
      {"unreadable template", kDirectory, chkconfig, {}, "read $T: is a directory", false, {}, {}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    FakeSystem sys(dir);
    sys.programs = c.programs;
    sys.run_error = c.register_error;
    // A root whose path holds characters special to a replacement text.
    const std::string root = dir / "node $1 \\0";
    fs::create_directories(root + "/scripts");
    const std::string template_path = root + "/scripts/tarsk-index";
    if (c.with_template == kShipped) fs::copy_file(shipped, template_path);
    if (c.with_template == kEmpty) test_support::WriteFile(template_path, "");
    if (c.with_template == kDirectory) fs::create_directories(template_path);

    ServiceManager manager(root, sys.Env());
    std::string want_error = c.want_error;
    // The path is known only once the case has its temporary directory, so the table holds a
    // marker that is swapped here.
    if (size_t at = want_error.find("$T"); at != std::string::npos) {
      want_error.replace(at, 2, template_path);
    }
    EXPECT_EQ(manager.Install(kExe).message(), want_error) << c.name;
    EXPECT_FALSE(base::files::Exists(sys.unit())) << c.name;
    EXPECT_EQ(sys.launched, c.want_launched) << c.name;
    EXPECT_EQ(sys.waited, c.want_waited) << c.name;
    if (!c.want_script) {
      EXPECT_FALSE(base::files::Exists(sys.init_script())) << c.name;
      continue;
    }
    const std::string script = ReadFile(sys.init_script());
    const std::string want_text = [&] {
      std::string text = ReadFile(shipped);
      // The + 1 steps over the newline that the search matched. In "a\nINSTALL_DIR=/x\nb" the
      // match is at 1, at becomes 2, and the next newline at 16 gives a length of 14, exactly
      // "INSTALL_DIR=/x". The root goes in by plain concatenation, so its $1 and \0 must reach the
      // script unchanged.
      const size_t at = text.find("\nINSTALL_DIR=") + 1;
      return text.replace(at, text.find('\n', at) - at, "INSTALL_DIR=" + root);
    }();
    EXPECT_EQ(script, want_text) << c.name;
    EXPECT_EQ(ModeOf(sys.init_script()), 0755u) << c.name;
  }
}

TEST(ServiceTest, OnlyRootInstalls) {
  TempDir dir;
  FakeSystem sys(dir);
  sys.programs["systemctl"] = "/bin/systemctl";
  // systemctl is on offer, so the nonzero user id is the only reason left to refuse.
  sys.uid = 1000;
  ServiceManager manager(dir.path(), sys.Env());
  EXPECT_EQ(manager.Install(kExe).message(), "only root users can install the service");
  EXPECT_FALSE(base::files::Exists(sys.unit()));
  EXPECT_TRUE(sys.launched.empty());
  EXPECT_TRUE(sys.waited.empty());
}

// The installed script drives the executable under its INSTALL_DIR.
TEST(ServiceTest, ShippedInitScriptRunsTheExecutable) {
  TempDir dir;
  FakeSystem sys(dir);
  const std::string root = dir / "node";
  fs::create_directories(root + "/scripts");
  fs::create_directories(root + "/bin");
  fs::copy_file(std::string(TARSK_SOURCE_DIR) + "/deploy/init.d/tarsk-index",
                root + "/scripts/tarsk-index");
  const std::string calls = dir / "calls";
  // The stub appends its arguments to calls, one line per run, so that file shows which words the
  // script passed on and in what order.
  ASSERT_TRUE(test_support::WriteFile(root + "/bin/tarsk-index",
                                      "#!/bin/sh\necho \"$@\" >> '" + calls + "'\n"));
  ::chmod((root + "/bin/tarsk-index").c_str(), 0755);
  sys.programs["chkconfig"] = "/sbin/chkconfig";
  // kExe lies outside root, so reaching the stub shows that the script takes its path from the
  // manager's root.
  ASSERT_TRUE(ServiceManager(root, sys.Env()).Install(kExe).ok());

  for (const char* word : {"start", "status", "stop", "restart"}) {
    EXPECT_TRUE(RunProgram({sys.init_script(), word}, true).ok()) << word;
  }
  EXPECT_EQ(ReadFile(calls), "start\nstatus\nstop\nrestart\n");
  // The stub accepts whatever word it gets, so status 2 comes from the script itself.
  EXPECT_EQ(RunProgram({sys.init_script(), "bogus"}, true).message(), "exit status 2");
}

TEST(ServiceTest, RunProgramReportsHowTheProgramEnded) {
  EXPECT_TRUE(RunProgram({"/bin/true"}, true).ok());
  EXPECT_EQ(RunProgram({"/bin/false"}, true).message(), "exit status 1");
  // $$ is the shell's own process id, so the shell ends itself with SIGTERM, number 15.
  EXPECT_EQ(RunProgram({"/bin/sh", "-c", "kill -TERM $$"}, true).message(), "signal: 15");
  EXPECT_FALSE(RunProgram({"/nonexistent/program"}, true).ok());
  EXPECT_FALSE(RunProgram({}, false).ok());
}

}  // namespace
}  // namespace tarsk::utils
