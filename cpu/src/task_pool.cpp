/*
 * A work-stealing pool over an index range. run cuts [0, n) evenly into one slot per participant
 * and publishes a Job under state_mutex_ with a new serial. It wakes the workers, takes part
 * itself as participant 0, then waits until every worker has left the job. Each participant drains
 * its own slot through a PieceCursor that claims one index at a time under the slot lock. When its
 * slot is empty, it steals the upper half of the largest other slot, until none has two or more
 * indices left or a stop is requested. The process-wide pool is built lazily and forgotten in a
 * forked child.
 */
#include "cpu/src/task_pool.h"

#include <pthread.h>
#include <sched.h>

#include <memory>

namespace tarnix::cpu {

// The unclaimed part [next, end) of one participant's range: the owner's cursor advances next, a
// thief lowers end, both under mutex.
struct PieceCursor::Slot {
  std::mutex mutex;
  std::uint64_t next = 0;
  std::uint64_t end = 0;
};

// Lives on the stack of run, which returns only after active_ drops to 0, so every worker's
// reference to it is released first.
struct TaskPool::Job {
  const std::function<void(PieceCursor&)>* run_piece = nullptr;
  std::unique_ptr<PieceCursor::Slot[]> slots;
  std::size_t slot_count = 0;
  std::atomic<bool> stop{false};
};

namespace {

// True on pool threads and on the caller while it takes part, so a run issued from inside a piece
// executes inline instead of waiting on the pool it occupies.
thread_local bool INSIDE_POOL_WORKER = false;

std::atomic<TaskPool*> GLOBAL_POOL{nullptr};
std::mutex& global_pool_mutex() {
  // Heap-allocated and never freed, so it runs no destructor at exit and can be rebuilt in place
  // after fork.
  static auto* mutex = new std::mutex;
  return *mutex;
}

// A forked child has none of the parent's worker threads: forget the parent's pool (its
// memory is deliberately leaked) so that first use in the child builds a fresh one.
void forget_pool_in_child() {
  GLOBAL_POOL.store(nullptr, std::memory_order_relaxed);
  new (&global_pool_mutex()) std::mutex;
  INSIDE_POOL_WORKER = false;
}

}  // namespace

std::optional<std::uint64_t> PieceCursor::next() {
  // A stop request ends every cursor of the job at its next call, before the slot lock is taken.
  if (stop_->load(std::memory_order_relaxed)) return std::nullopt;
  std::lock_guard lock(slot_->mutex);
  if (slot_->next >= slot_->end) return std::nullopt;
  // Claiming the index under the same lock a thief takes means a stolen half [mid, end) never
  // overlaps an index the owner has already claimed.
  return slot_->next++;
}

void PieceCursor::request_stop() noexcept { stop_->store(true, std::memory_order_relaxed); }

std::size_t available_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Prefers the affinity mask count, then hardware_concurrency, and falls back to 1 when both give
  // nothing.
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<std::size_t>(count);
  }
  const unsigned hw = std::thread::hardware_concurrency();
  return hw == 0 ? 1 : hw;
}

TaskPool::TaskPool(std::size_t workers) {
  if (workers == 0) workers = available_processors();
  // Participant 0 is the caller of run, so only workers − 1 threads start; thread i always works
  // slot i of every job.
  threads_.reserve(workers - 1);
  for (std::size_t i = 1; i < workers; ++i) threads_.emplace_back([this, i] { worker_loop(i); });
}

TaskPool::~TaskPool() {
  {
    std::lock_guard lock(state_mutex_);
    // Set under the lock so a worker cannot test its wait predicate and then miss the
    // notification.
    shutting_down_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
}

TaskPool& TaskPool::global() {
  if (TaskPool* pool = GLOBAL_POOL.load(std::memory_order_acquire)) return *pool;
  std::lock_guard lock(global_pool_mutex());
  if (TaskPool* pool = GLOBAL_POOL.load(std::memory_order_acquire)) return *pool;
  // Registers the fork handler once, only on the first creation, while the global mutex is held.
  static const bool registered = [] { return pthread_atfork(nullptr, nullptr, forget_pool_in_child) == 0; }();
  (void)registered;
  auto* pool = new TaskPool();  // never destroyed: workers live until the process ends
  GLOBAL_POOL.store(pool, std::memory_order_release);
  return *pool;
}

void TaskPool::run(std::uint64_t n, const std::function<void(PieceCursor&)>& run_piece) {
  if (n == 0) return;
  std::unique_lock submit(submit_mutex_, std::try_to_lock);
  // try_to_lock makes a concurrent second caller run inline instead of waiting for the current
  // job.
  if (INSIDE_POOL_WORKER || !submit.owns_lock() || threads_.empty() || n == 1) {
    // Busy, nested or single-threaded: the whole range is one piece on this thread.
    PieceCursor::Slot slot;
    slot.end = n;
    std::atomic<bool> stop{false};
    PieceCursor cursor(&slot, &stop, 0);
    run_piece(cursor);
    return;
  }

  Job job;
  job.run_piece = &run_piece;
  job.slot_count = worker_count();
  job.slots = std::make_unique<PieceCursor::Slot[]>(job.slot_count);
  for (std::size_t p = 0; p < job.slot_count; ++p) {
    // Even initial split; pieces beyond n stay empty.
    job.slots[p].next = n / job.slot_count * p + std::min<std::uint64_t>(p, n % job.slot_count);
    job.slots[p].end = n / job.slot_count * (p + 1) + std::min<std::uint64_t>(p + 1, n % job.slot_count);
  }
  {
    std::lock_guard lock(state_mutex_);
    job_ = &job;
    // The Job is a stack local and its address can repeat across runs, so workers tell a new job
    // from the one they just finished by this serial.
    ++job_serial_;
    // Counts background threads only; the caller finishes participate before it waits.
    active_ = threads_.size();
  }
  wake_.notify_all();
  INSIDE_POOL_WORKER = true;
  participate(job, 0);
  INSIDE_POOL_WORKER = false;
  std::unique_lock lock(state_mutex_);
  // Job and its slots are destroyed when run returns, so this wait must come after the caller's
  // own participation.
  done_.wait(lock, [this] { return active_ == 0; });
  job_ = nullptr;
}

void TaskPool::participate(Job& job, std::size_t participant) {
  PieceCursor::Slot& own = job.slots[participant];
  std::uint64_t begin;
  {
    std::lock_guard lock(own.mutex);
    // The cursor reports the start of the range it is draining; after a steal, that start becomes
    // mid, so each call of run_piece sees the start of its own piece.
    begin = own.next;
  }
  for (;;) {
    bool has_work;
    {
      std::lock_guard lock(own.mutex);
      has_work = own.next < own.end;
    }
    // An empty slot skips the call but still goes on to steal.
    if (has_work && !job.stop.load(std::memory_order_relaxed)) {
      PieceCursor cursor(&own, &job.stop, begin);
      (*job.run_piece)(cursor);
    }
    if (job.stop.load(std::memory_order_relaxed)) return;
    // Steal the upper half of the largest remaining piece.
    std::size_t victim = job.slot_count;
    // Starting at 1 means only pieces with at least two unclaimed indices are stolen from; a last
    // single index stays with its owner.
    std::uint64_t best = 1;
    for (std::size_t v = 0; v < job.slot_count; ++v) {
      if (v == participant) continue;
      std::lock_guard lock(job.slots[v].mutex);
      // Counts as 0 if next has reached end.
      const std::uint64_t remaining = job.slots[v].end - std::min(job.slots[v].next, job.slots[v].end);
      if (remaining > best) {
        best = remaining;
        victim = v;
      }
    }
    if (victim == job.slot_count) return;
    PieceCursor::Slot& from = job.slots[victim];
    // scoped_lock takes both slot locks without deadlock against a thief locking in the other
    // order. The size is rechecked because the owner may have claimed indices since the scan.
    std::scoped_lock both(from.mutex, own.mutex);
    if (from.end <= from.next + 1) continue;  // raced with its owner; look again
    // From [10, 20), the thief takes [15, 20) and the owner keeps [10, 15); the thief's own slot
    // is already drained, so overwriting it loses nothing.
    const std::uint64_t mid = from.next + (from.end - from.next) / 2;
    own.next = mid;
    own.end = from.end;
    from.end = mid;
    begin = mid;
  }
}

void TaskPool::worker_loop(std::size_t participant) {
  INSIDE_POOL_WORKER = true;
  std::uint64_t seen_serial = 0;
  for (;;) {
    Job* job;
    {
      std::unique_lock lock(state_mutex_);
      // Waiting on the serial, not just a non-null job_, keeps a worker from running the same job
      // twice.
      wake_.wait(lock, [&] { return shutting_down_ || (job_ != nullptr && job_serial_ != seen_serial); });
      if (shutting_down_) return;
      job = job_;
      seen_serial = job_serial_;
    }
    participate(*job, participant);
    {
      std::lock_guard lock(state_mutex_);
      // Decremented under the lock that run's wait predicate reads, and notified after release.
      --active_;
    }
    done_.notify_all();
  }
}

}  // namespace tarnix::cpu
