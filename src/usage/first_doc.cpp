/*
 * Holds at most one precomputed set of sums in a process-wide slot behind a mutex. An offer
 * replaces what is there; a take empties the slot when the sums match the request or have gone
 * stale, and leaves them when only the days or the filter differ.
 */
#include "usage/first_doc.hpp"

#include <mutex>

#include "util/timefmt.hpp"

namespace usage {
namespace {

std::mutex& offeredMu() {
  static auto* mu = new std::mutex;  // never destroyed: a seed may outlive main
  return *mu;
}
std::unique_ptr<FirstDoc>& offered() {
  static auto* doc = new std::unique_ptr<FirstDoc>;
  return *doc;
}

}  // namespace

void offerFirstDoc(std::unique_ptr<FirstDoc> doc) {
  // Declared before the lock and so destroyed after it is released: freeing a large document does
  // not hold up other threads.
  std::unique_ptr<FirstDoc> old;
  std::lock_guard lk(offeredMu());
  old = std::move(offered());
  offered() = std::move(doc);
}

std::unique_ptr<FirstDoc> takeFirstDoc(const AggMap* cache, int days, std::string_view filter,
                                       uint64_t pricingGeneration, util::WallTime now) {
  std::unique_ptr<FirstDoc> doc, stale;
  std::lock_guard lk(offeredMu());
  FirstDoc* d = offered().get();
  if (!d || !d->sums) return nullptr;
  // Holding the map during the comparison rules out a match with a new map at a reused address.
  const std::shared_ptr<const AggMap> from = d->cache.lock();
  const int64_t windowStart = util::unixNanos(midnightUTC(now - std::chrono::hours(24) * d->sums->days));
  if (!from || from.get() != cache || d->pricingGeneration != pricingGeneration ||
      d->sums->windowStartNs != windowStart) {
    stale = std::move(offered());  // freed once the lock is let go
    return nullptr;
  }
  if (days != d->sums->days || filter != d->sums->filter) return nullptr;  // kept for a request that matches
  doc = std::move(offered());
  return doc;
}

void dropFirstDoc() { offerFirstDoc(nullptr); }

bool firstDocOffered() {
  std::lock_guard lk(offeredMu());
  return offered() != nullptr;
}

}  // namespace usage
