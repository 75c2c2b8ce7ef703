/*
 * Caches the clock as an immutable FastTime behind an atomic pointer, with its Unix seconds in a
 * second atomic for UnixNow. Refresh and SetForTesting both go through Publish, which builds a new
 * snapshot and swaps it in, so the date and slot texts are formatted once there and not by each
 * reader. State makes the first snapshot on first use, and without a refresh the time then stands
 * still.
 */
#include "fasttime/fasttime.h"

#include <atomic>

#include "base/timeutil.h"
#include "goman/goman.h"

namespace tarsk::fasttime {

namespace {

struct Shared {
  std::atomic<std::shared_ptr<const FastTime>> snapshot;
  // Mirrors snapshot->Unix() so hot paths avoid the shared_ptr's reference count.
  std::atomic<int64_t> unix{0};
};

Shared& State() {
  static Shared* shared = [] {
    auto* s = new Shared();
    auto first = std::make_shared<const FastTime>(std::chrono::system_clock::now());
    s->unix.store(first->Unix());
    s->snapshot.store(std::move(first));
    return s;
  }();
  return *shared;
}

void Publish(std::chrono::system_clock::time_point t) {
  auto next = std::make_shared<const FastTime>(t);
  Shared& s = State();
  // Read from next before the move below empties it. Between the two stores UnixNow may already
  // differ from Now()->Unix().
  s.unix.store(next->Unix(), std::memory_order_relaxed);
  s.snapshot.store(std::move(next));
}

}  // namespace

FastTime::FastTime(std::chrono::system_clock::time_point t) : rawTime_(t) {
  using namespace std::chrono;
  unixTimeMilli_ = duration_cast<milliseconds>(t.time_since_epoch()).count();
  // Floor, also before 1970.
  unixTime_ = unixTimeMilli_ >= 0 ? unixTimeMilli_ / 1000 : -((-unixTimeMilli_ + 999) / 1000);
  unixTimeMilliString_ = std::to_string(unixTimeMilli_);
  ymd_ = base::timeutil::FormatTime("Ymd", unixTime_);
  // The double remainder stays within 0 to 299 for negative times too: 1000 gives slot 900, and
  // -100 gives -300.
  int64_t slot = unixTime_ - ((unixTime_ % 300) + 300) % 300;
  round5Hi_ = base::timeutil::FormatTime("Hi", slot);
  hour_ = std::stoi(base::timeutil::FormatTime("G", unixTime_));
}

std::string FastTime::Format(std::string_view format) const {
  return base::timeutil::Format(format, rawTime_);
}

std::shared_ptr<const FastTime> Now() { return State().snapshot.load(); }
int64_t UnixNow() { return State().unix.load(std::memory_order_relaxed); }

void Refresh() { Publish(std::chrono::system_clock::now()); }
void SetForTesting(std::chrono::system_clock::time_point t) { Publish(t); }

void StartRefresher() {
  goman::New([] {
    static goman::StopSignal never;  // runs for the life of the node process
    while (!never.WaitFor(absl::Milliseconds(200))) Refresh();
  });
}

}  // namespace tarsk::fasttime
