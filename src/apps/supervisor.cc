/*
 * Finds the systemd service around a process by scanning its control-group text line by line, then
 * path part by part; an unreadable file gives the same empty string as no match.
 */
#include "apps/supervisor.h"

#include "base/files.h"

namespace tarsk::apps {

std::string ServiceUnitInCgroups(std::string_view cgroup_text) {
  // "0::/system.slice/tarsk-index.service" (unified hierarchy) or
  // "1:name=systemd:/system.slice/tarsk-index.service" (systemd's own in the
  // legacy one); processes a unit started sit in its group or below it.
  while (!cgroup_text.empty()) {
    const size_t end = cgroup_text.find('\n');
    std::string_view line = cgroup_text.substr(0, end);
    // Without a newline, end + 1 would wrap to 0 and the same line would repeat forever.
    cgroup_text = end == std::string_view::npos ? "" : cgroup_text.substr(end + 1);
    const size_t first = line.find(':');
    const size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view id = line.substr(0, first);
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    // Skips other legacy controllers, such as "4:memory:/a.service".
    if (!(id == "0" && controllers.empty()) && controllers != "name=systemd") continue;
    std::string_view path = line.substr(second + 1);
    while (!path.empty()) {
      const size_t slash = path.find('/');
      const std::string_view part = path.substr(0, slash);
      path = slash == std::string_view::npos ? "" : path.substr(slash + 1);
      if (part.size() > 8 && part.ends_with(".service")) return std::string(part);
    }
  }
  return "";
}

std::string ServiceUnitOf(pid_t pid) {
  base::Result<std::string> text =
      base::files::ReadFile("/proc/" + std::to_string(pid) + "/cgroup");
  return text.ok() ? ServiceUnitInCgroups(*text) : "";
}

}  // namespace tarsk::apps
