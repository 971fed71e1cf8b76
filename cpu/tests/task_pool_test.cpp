/*
 * Exercises TaskPool::map_pieces, which splits [0, n) into pieces, builds one state per piece from
 * the factory, runs the body for each index with that state, and returns each piece's begin, end
 * and state. The tests check that pieces tile the range in order and can be merged, that a body
 * returning false ends the job early, that a nested call runs on the calling thread as one piece,
 * that output does not change with the worker count, and that the global pool still finishes work
 * in a forked child.
 */
#include "cpu/src/task_pool.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <numeric>
#include <thread>
#include <vector>

namespace tarnix::cpu {
namespace {

// Collects every visited index per piece; the concatenation in piece order is the sequence.
template <class Pool>
std::vector<std::uint64_t> collect(Pool& pool, std::uint64_t n) {
  // Each piece's state records the indices its body saw, in visit order; returning true keeps the
  // job going.
  auto pieces = pool.map_pieces(
      n, [] { return std::vector<std::uint64_t>{}; },
      [](std::vector<std::uint64_t>& seen, std::uint64_t i) {
        seen.push_back(i);
        return true;
      });
  std::vector<std::uint64_t> all;
  std::uint64_t expected_begin = 0;
  for (const auto& piece : pieces) {
    // Pieces must follow one another with no gap or overlap: each begins where the previous one
    // ended, and the first begins at 0.
    EXPECT_EQ(piece.begin, expected_begin);
    // A piece spanning [begin, end) must have visited exactly end - begin indices.
    EXPECT_EQ(piece.end - piece.begin, piece.state.size());
    all.insert(all.end(), piece.state.begin(), piece.state.end());
    expected_begin = piece.end;
  }
  return all;
}

TEST(TaskPool, PiecesAreContiguousAndJoinInIndexOrder) {
  TaskPool pool(4);
  // The sizes cover an empty range, ranges below, at and just above the four workers, and a large
  // size that is not a multiple of four (100003 leaves remainder 3).
  for (const std::uint64_t n : {0ull, 1ull, 3ull, 4ull, 5ull, 1000ull, 100003ull}) {
    SCOPED_TRACE(n);
    std::vector<std::uint64_t> expected(n);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(collect(pool, n), expected);
  }
}

TEST(TaskPool, ElementWiseReductionOfPieceStates) {
  TaskPool pool(4);
  constexpr std::uint64_t n = 200000;
  auto pieces = pool.map_pieces(
      n, [] { return std::vector<std::uint64_t>(7, 0); },
      [](std::vector<std::uint64_t>& counts, std::uint64_t i) {
        // Each piece keeps seven sums of its indices by residue mod 7; the loop below adds them
        // slot by slot and compares them with a serial sum.
        counts[i % 7] += i;
        return true;
      });
  std::vector<std::uint64_t> total(7, 0);
  for (const auto& piece : pieces) {
    for (std::size_t k = 0; k < 7; ++k) total[k] += piece.state[k];
  }
  std::vector<std::uint64_t> expected(7, 0);
  for (std::uint64_t i = 0; i < n; ++i) expected[i % 7] += i;
  EXPECT_EQ(total, expected);
}

TEST(TaskPool, BodyReturningFalseStopsTheJob) {
  TaskPool pool(4);
  constexpr std::uint64_t n = 1000000;
  std::atomic<std::uint64_t> visited{0};
  pool.map_pieces(
      n, [] { return 0; },
      [&](int&, std::uint64_t i) {
        visited.fetch_add(1);
        // Later indices take a moment so that the stop is seen long before the range ends.
        if (i != 0) std::this_thread::sleep_for(std::chrono::microseconds(5));
        // Only index 0 returns false, so every other visit is work done after or alongside the
        // stop; fewer than n / 2 = 500000 visits shows the stop cut the range short.
        return i != 0;
      });
  EXPECT_GE(visited.load(), 1u);
  EXPECT_LT(visited.load(), n / 2);
}

TEST(TaskPool, NestedCallRunsInlineAsOnePiece) {
  TaskPool pool(4);
  std::atomic<int> bad{0};
  pool.map_pieces(
      64, [] { return 0; },
      [&](int&, std::uint64_t) {
        const auto caller = std::this_thread::get_id();
        auto inner = pool.map_pieces(
            10, [] { return std::thread::id{}; },
            [&](std::thread::id& runner, std::uint64_t) {
              runner = std::this_thread::get_id();
              return true;
            });
        // The inner call must return one piece covering [0, 10) whose state was written by the
        // thread that made the call; the counter is atomic because outer bodies run on several
        // workers.
        if (inner.size() != 1 || inner[0].begin != 0 || inner[0].end != 10 || inner[0].state != caller) ++bad;
        return true;
      });
  EXPECT_EQ(bad.load(), 0);
}

TEST(TaskPool, ResultsDoNotDependOnWorkerCount) {
  const auto run = [](TaskPool& pool) {
    auto pieces = pool.map_pieces(
        50000, [] { return std::vector<float>{}; },
        [](std::vector<float>& out, std::uint64_t i) {
          float v = 1.0f;
          // Each value depends only on its index, so exact float equality between the one-worker
          // and four-worker runs checks that pieces are joined back in index order.
          for (int k = 0; k < 20; ++k) v = v * 1.0001f + std::sin(static_cast<float>(i + k));
          out.push_back(v);
          return true;
        });
    std::vector<float> all;
    for (const auto& piece : pieces) all.insert(all.end(), piece.state.begin(), piece.state.end());
    return all;
  };
  TaskPool one(1);
  TaskPool four(4);
  EXPECT_EQ(one.worker_count(), 1u);
  EXPECT_EQ(four.worker_count(), 4u);
  EXPECT_EQ(run(one), run(four));
}

TEST(TaskPool, ForkedChildUsesTheGlobalPoolWithoutHanging) {
  // The parent's pool exists with running workers before the fork.
  EXPECT_EQ(collect(TaskPool::global(), 1000).size(), 1000u);
  // Only the forking thread exists in the child, so the global pool's workers from the call above
  // are not running there.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto pieces = TaskPool::global().map_pieces(
        100000, [] { return std::uint64_t{0}; },
        [](std::uint64_t& sum, std::uint64_t i) {
          sum += i;
          return true;
        });
    std::uint64_t sum = 0;
    for (const auto& piece : pieces) sum += piece.state;
    // _exit skips the test framework's exit handlers in the child; exit code 0 means the sum of
    // 0..99999, 4999950000, came out right.
    _exit(sum == 100000ull * 99999ull / 2 ? 0 : 1);
  }
  int status = 0;
  pid_t done = 0;
  // Poll without blocking every 10 ms for up to 20000 ms, so a hang in the child fails the test
  // instead of stalling it.
  for (int waited_ms = 0; waited_ms < 20000 && done == 0; waited_ms += 10) {
    done = waitpid(child, &status, WNOHANG);
    if (done == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (done == 0) {
    // Kill the hung child, then reap it so it does not stay behind as a zombie.
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    FAIL() << "forked child hung in the task pool";
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace tarnix::cpu
