/*
 * Implements locking with poisoning. In debug builds it also keeps a per-thread list of the ranks
 * of blocking locks held, which drives the lock-order and async-wait checks. Release builds reduce
 * that bookkeeping to empty functions.
 */
#include "runtime/blocking_lock.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "runtime/async_lock.h"

namespace tavrin::runtime {
namespace detail {

#ifndef NDEBUG
namespace {
// Ranks of the blocking locks this thread holds, in the order taken (0 for unranked).
thread_local std::vector<int> held_ranks;
}  // namespace

void lock_order_violated(const char* what, std::string_view name) {
  std::fprintf(stderr, "lock order violated: %s (%.*s)\n", what, static_cast<int>(name.size()), name.data());
  std::abort();
}

void note_blocking_lock_taken(int rank, std::string_view name) {
  // Rank 0 skips the check but is still recorded, so an unranked lock also forbids async waits.
  // Holding rank 2, taking rank 3 passes and taking rank 2 aborts.
  if (rank != 0)
    for (int held : held_ranks)
      if (held >= rank) lock_order_violated("ranked blocking lock taken after one of the same or a higher rank", name);
  held_ranks.push_back(rank);
}

void note_blocking_lock_dropped(int rank) {
  // Searches from the newest entry and removes one matching rank, so locks may be released out of
  // order.
  for (auto it = held_ranks.rbegin(); it != held_ranks.rend(); ++it) {
    if (*it == rank) {
      held_ranks.erase(std::next(it).base());
      return;
    }
  }
}

bool thread_holds_blocking_lock() { return !held_ranks.empty(); }

void check_may_wait_for_async_lock() {
  if (!held_ranks.empty())
    lock_order_violated("waiting for an asynchronous lock while holding a blocking lock", "async lock");
}
#else
void note_blocking_lock_taken(int, std::string_view) {}
void note_blocking_lock_dropped(int) {}
bool thread_holds_blocking_lock() { return false; }
void check_may_wait_for_async_lock() {}
#endif

}  // namespace detail

BlockingLockGuard::~BlockingLockGuard() {
  if (mutex_ == nullptr) return;
#ifndef NDEBUG
  if (owner_ != std::this_thread::get_id())
    detail::lock_order_violated("blocking lock released on another thread (held across a suspension)",
                                mutex_->name_);
#endif
  mutex_->unlock(std::uncaught_exceptions() > unwinding_at_entry_);
}

Result<BlockingLockGuard> BlockingMutex::lock() {
  // Noted before blocking, so an order violation aborts instead of deadlocking.
  detail::note_blocking_lock_taken(rank_, name_);
  mutex_.lock();
  if (poisoned_.load(std::memory_order_acquire)) {
    mutex_.unlock();
    detail::note_blocking_lock_dropped(rank_);
    return fail(std::string(kPoisonedLockMessage));
  }
  return BlockingLockGuard(this);
}

void BlockingMutex::unlock(bool failed_inside) {
  // The flag is set before the mutex is released, so the next holder sees it.
  if (failed_inside) poisoned_.store(true, std::memory_order_release);
  mutex_.unlock();
  detail::note_blocking_lock_dropped(rank_);
}

}  // namespace tavrin::runtime
