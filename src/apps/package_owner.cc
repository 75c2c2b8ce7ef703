#include "apps/package_owner.h"

#include "base/error.h"
#include "exec/exec.h"
#include "utils/service.h"

namespace tarsk::apps {

bool InstalledByPackage(const std::string& path) {
  base::Result<std::string> query = exec::LookPath("dpkg-query");
  if (!query.ok()) return false;
  // Exit status 0 when a package lists the path, 1 when none does.
  return utils::RunProgram({*query, "-S", path}, /*wait=*/true).ok();
}

}  // namespace tarsk::apps
