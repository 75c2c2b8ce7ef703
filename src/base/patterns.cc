#include "base/patterns.h"

#include <functional>
#include <map>
#include <string>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"

namespace tarsk::base::patterns {
namespace {

struct Cache {
  absl::Mutex mu;
  std::map<std::string, std::shared_ptr<const re2::RE2>, std::less<>> compiled ABSL_GUARDED_BY(mu);
};

// Leaked on purpose: callers may still log from other threads during exit.
Cache& GetCache() {
  static Cache* cache = new Cache;
  return *cache;
}

}  // namespace

Result<std::shared_ptr<const re2::RE2>> Compile(std::string_view pattern) {
  Cache& cache = GetCache();
  {
    absl::ReaderMutexLock lock(&cache.mu);
    auto it = cache.compiled.find(pattern);
    if (it != cache.compiled.end()) return it->second;
  }

  // Compiled outside the lock so that a slow compilation does not stall the
  // readers of other patterns; a racing thread's result is dropped below.
  re2::RE2::Options options;
  options.set_log_errors(false);
  auto re =
      std::make_shared<const re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
  if (!re->ok()) {
    return Error::New("invalid pattern '" + std::string(pattern) + "': " + re->error());
  }

  absl::WriterMutexLock lock(&cache.mu);
  return cache.compiled.try_emplace(std::string(pattern), std::move(re)).first->second;
}

}  // namespace tarsk::base::patterns
