/*
 * Implements the Mersenne Twister generator declared in the header. Seeding fills the 624-word
 * state from a key and leaves it marked as used up. Each draw tempers one state word. The whole
 * state is rebuilt in place once every word has been read. The shuffle turns 32-bit draws into
 * indexes below n by taking top bits and redrawing out-of-range values.
 */
#include "orchestrator/src/plan/legacy_rng.h"

#include <algorithm>
#include <bit>
#include <utility>

namespace tarnix::orchestrator {
namespace {

constexpr std::uint32_t INIT_SEED = 19650218u;
constexpr std::size_t N = PythonRandom::STATE_WORDS;
constexpr std::size_t M = 397;

}  // namespace

PythonRandom PythonRandom::from_seed_words(std::span<const std::uint32_t> words) {
  static constexpr std::uint32_t ZERO_KEY[1] = {0};
  // Swapping in a one-word key means key is never empty, so key[j] and the wrap of j below always
  // stay in range.
  const std::span<const std::uint32_t> key = words.empty() ? std::span<const std::uint32_t>(ZERO_KEY) : words;

  PythonRandom rng;
  auto& mt = rng.state;
  mt[0] = INIT_SEED;
  for (std::size_t i = 1; i < N; ++i) {
    mt[i] = 1812433253u * (mt[i - 1] ^ (mt[i - 1] >> 30)) + static_cast<std::uint32_t>(i);
  }

  std::size_t i = 1;
  std::size_t j = 0;
  // Runs max(624, key length) steps, so every key word is mixed in at least once and every state
  // word is touched.
  for (std::size_t k = std::max(N, key.size()); k > 0; --k) {
    mt[i] = (mt[i] ^ ((mt[i - 1] ^ (mt[i - 1] >> 30)) * 1664525u)) + key[j] + static_cast<std::uint32_t>(j);
    if (++i >= N) {
      mt[0] = mt[N - 1];
      i = 1;
    }
    if (++j >= key.size()) j = 0;
  }
  // The second pass continues from wherever i stopped and performs N - 1 steps without reading the
  // key.
  for (std::size_t k = N - 1; k > 0; --k) {
    mt[i] = (mt[i] ^ ((mt[i - 1] ^ (mt[i - 1] >> 30)) * 1566083941u)) - static_cast<std::uint32_t>(i);
    if (++i >= N) {
      mt[0] = mt[N - 1];
      i = 1;
    }
  }
  mt[0] = 0x80000000u;
  // Marks every word as used, so the first next_u32 regenerates before reading anything.
  rng.index = N;
  return rng;
}

void PythonRandom::regenerate() {
  for (std::size_t k = 0; k < N; ++k) {
    // Indexes wrap with % N, and the update is in place, so for the last M words (k + M) % N reads
    // words already rewritten in this pass.
    const std::uint32_t y = (state[k] & 0x80000000u) | (state[(k + 1) % N] & 0x7fffffffu);
    state[k] = state[(k + M) % N] ^ (y >> 1) ^ ((y & 1u) != 0 ? 0x9908b0dfu : 0u);
  }
  index = 0;
}

std::uint32_t PythonRandom::next_u32() {
  // Regenerates lazily, only when a draw finds the state exhausted.
  if (index >= N) regenerate();
  std::uint32_t y = state[index++];
  y ^= y >> 11;
  y ^= (y << 7) & 0x9d2c5680u;
  y ^= (y << 15) & 0xefc60000u;
  y ^= y >> 18;
  return y;
}

void PythonRandom::shuffle(std::span<std::uint32_t> values) {
  if (values.size() < 2) return;
  for (std::size_t i = values.size(); i >= 2; --i) {
    // getrandbits(bit_length(i)) redrawn until below i, as CPython's _randbelow does.
    const auto bound = static_cast<std::uint32_t>(i);
    // The shift keeps the top bit_width(i) bits of a draw, so r is in [0, 2^bits). Example: i = 10
    // gives bit_width 4 and shift 28, so r is 0..15 and draws of 10..15 are redrawn.
    const int shift = 32 - std::bit_width(bound);
    std::uint32_t r = next_u32() >> shift;
    while (r >= bound) r = next_u32() >> shift;
    // Swaps position i - 1 with a uniform pick from [0, i), walking from the back as in
    // Fisher–Yates.
    std::swap(values[i - 1], values[r]);
  }
}

}  // namespace tarnix::orchestrator
