// Whether a file was installed by the system's package manager (dpkg), whose
// files only the package manager may replace: a self-upgrade over them would
// leave dpkg's record of the files and the version wrong, and the next
// package upgrade would put back whatever the package holds.
//
// Thread-safety: stateless.
#ifndef TARSK_APPS_PACKAGE_OWNER_H_
#define TARSK_APPS_PACKAGE_OWNER_H_

#include <string>

namespace tarsk::apps {

// True when an installed Debian package lists `path` (absolute, links
// resolved) among its files, as "dpkg-query -S" tells; false on a machine
// without dpkg.
bool InstalledByPackage(const std::string& path);

}  // namespace tarsk::apps

#endif  // TARSK_APPS_PACKAGE_OWNER_H_
