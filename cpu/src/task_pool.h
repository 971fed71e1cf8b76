#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace tarnix::cpu {

/// A contiguous run [begin, end) of an index range, processed in ascending order by one
/// worker with one state created for it.
template <class State>
struct Piece {
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
  State state;
};

/// Hands the indices of one piece to its worker, one at a time, in ascending order.
class PieceCursor {
 public:
  /// The next index of this piece, or nothing when the piece is exhausted, stolen from
  /// or the job was asked to stop.
  [[nodiscard]] std::optional<std::uint64_t> next();
  /// Asks every worker of the job to stop after its current index.
  void request_stop() noexcept;
  [[nodiscard]] std::uint64_t begin() const noexcept { return begin_; }

 private:
  friend class TaskPool;
  struct Slot;
  PieceCursor(Slot* slot, std::atomic<bool>* stop, std::uint64_t begin) : slot_(slot), stop_(stop), begin_(begin) {}
  Slot* slot_;
  std::atomic<bool>* stop_;
  std::uint64_t begin_;
};

/// A work-stealing pool: an index range is cut into one piece per worker, and a worker
/// that runs dry steals the upper half of the largest remaining piece. Callers collect
/// per-piece results by piece start, so results never depend on the schedule.
class TaskPool {
 public:
  /// A pool of `workers` participants (the calling thread is one of them); 0 means one per
  /// processor in the affinity mask.
  explicit TaskPool(std::size_t workers = 0);
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  /// The process-wide pool, created on first use (and anew in a forked child).
  static TaskPool& global();

  /// Participants in a job: background threads plus the calling thread.
  [[nodiscard]] std::size_t worker_count() const noexcept { return threads_.size() + 1; }

  /// Runs `run_piece` once per piece over [0, n); each call drains its cursor. A call made
  /// while the pool is busy (nested or concurrent) runs as a single piece on the caller.
  void run(std::uint64_t n, const std::function<void(PieceCursor&)>& run_piece);

  /// Maps every index of [0, n) with `body(state, index)` (returning false stops the job),
  /// each piece with its own `init()` state; returns the pieces ordered by start.
  template <class Init, class Body>
  auto map_pieces(std::uint64_t n, Init&& init, Body&& body) -> std::vector<Piece<decltype(init())>> {
    using State = decltype(init());
    std::vector<Piece<State>> pieces;
    std::mutex pieces_mutex;
    run(n, [&](PieceCursor& cursor) {
      Piece<State> piece{cursor.begin(), cursor.begin(), init()};
      while (auto index = cursor.next()) {
        piece.end = *index + 1;
        if (!body(piece.state, *index)) {
          cursor.request_stop();
          break;
        }
      }
      std::lock_guard lock(pieces_mutex);
      pieces.push_back(std::move(piece));
    });
    std::sort(pieces.begin(), pieces.end(), [](const auto& a, const auto& b) { return a.begin < b.begin; });
    return pieces;
  }

 private:
  struct Job;
  void worker_loop(std::size_t participant);
  void participate(Job& job, std::size_t participant);

  std::vector<std::thread> threads_;
  std::mutex submit_mutex_;  // one job at a time
  std::mutex state_mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  Job* job_ = nullptr;
  std::uint64_t job_serial_ = 0;
  std::size_t active_ = 0;
  bool shutting_down_ = false;
};

/// Number of processors in this process's affinity mask (at least 1).
[[nodiscard]] std::size_t available_processors();

}  // namespace tarnix::cpu
