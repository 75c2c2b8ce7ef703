#include "nodes/sock_locate.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "base/bootstrap.h"
#include "base/files.h"

namespace tarsk::nodes {

namespace {

// The root of the executable process `pid` runs; empty when it cannot be
// told (the process is gone, or belongs to a user this one may not look at).
std::string RootOfProcess(pid_t pid) {
  char target[4096];
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  const ssize_t n = ::readlink(link.c_str(), target, sizeof(target) - 1);
  if (n <= 0) return "";
  target[n] = '\0';
  base::Result<std::string> root = base::bootstrap::RootOfExecutable(target);
  return root.ok() ? *root : "";
}

}  // namespace

std::unique_ptr<Sock> CommandSock(std::string_view name, const std::string& root,
                                  std::string_view runtime_dir) {
  SockOptions options;
  struct stat st {};
  if (::stat(root.c_str(), &st) == 0) options.trusted_uids.push_back(st.st_uid);
  std::unique_ptr<Sock> usual = Sock::AtPath(Sock::PathFor(name), options);
  const char* tmpdir = std::getenv("TMPDIR");
  if ((tmpdir != nullptr && *tmpdir != '\0') || usual->IsListening()) return usual;
  std::unique_ptr<Sock> service =
      Sock::AtPath(std::string(runtime_dir) + "/" + std::string(name) + ".sock", options);
  if (!service->IsListening()) return usual;
  base::Result<ucred> listener = SockClient(service->Path()).Listener();
  if (!listener.ok() || RootOfProcess(listener->pid) != root) return usual;
  return service;
}

}  // namespace tarsk::nodes
