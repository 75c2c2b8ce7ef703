// The crash driver's verification: after a node came back (or a shared store
// failed over), every entry of the ledger is read back through readKey and
// must be in the state the ledger says. Uncertain entries are resolved into
// whatever state they are found in, so that later verifications hold them to
// it.
//
// Thread-safety: Verify blocks on one thread and uses threads of its own.
#ifndef TARSK_TOOLS_CRASH_VERIFY_H_
#define TARSK_TOOLS_CRASH_VERIFY_H_

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "crash/cache_check.h"
#include "crash/load.h"

namespace tarsk::crash {

struct VerifyOptions {
  std::string target;
  std::string ledger;
  uint64_t group = 1;
  std::vector<Holder> holders;
  uint64_t reader = 999;
  // Registered besides the holders (a node that marks this life in the
  // registry cache).
  std::vector<Registration> also_register;
  // A shared store may lose what its master had not passed on: lost and
  // resurrected entries are counted and then taken as they are found.
  bool accept_losses = false;
  int threads = 16;
};

struct VerifyFigures {
  int64_t checked = 0;      // entries read back
  int64_t written_ok = 0;   // written entries found
  int64_t deleted_ok = 0;   // deleted entries still gone
  int64_t lost = 0;         // written entries not found
  int64_t resurrected = 0;  // deleted entries found again
  int64_t wrong_holder = 0; // found with another holder's address
  int64_t uncertain = 0, uncertain_present = 0;
  int64_t unreadable = 0;   // read calls that kept failing
  std::vector<std::string> examples;  // a few broken entries, for the report
};

// Fails when the holders cannot be registered or the ledger cannot be used.
base::Result<VerifyFigures> Verify(const VerifyOptions& options);

}  // namespace tarsk::crash

#endif  // TARSK_TOOLS_CRASH_VERIFY_H_
