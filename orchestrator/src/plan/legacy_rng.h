#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace tarnix::orchestrator {

/// MT19937 in the exact form of CPython's `random` module: same seeding, same 32-bit
/// outputs and same shuffle, so a seed reproduces the orders Python would draw.
/// A plain value of about 2.5 KB; copying it forks the stream.
struct PythonRandom {
  static constexpr std::size_t STATE_WORDS = 624;

  std::array<std::uint32_t, STATE_WORDS> state{};
  /// Position of the next unused state word; STATE_WORDS means regenerate before drawing.
  std::uint64_t index = STATE_WORDS;

  /// Seeds like CPython's init_by_array from the absolute value's 32-bit little-endian
  /// words; an empty key behaves as the single word 0.
  [[nodiscard]] static PythonRandom from_seed_words(std::span<const std::uint32_t> words);

  /// One tempered 32-bit output (`random.getrandbits(32)`).
  [[nodiscard]] std::uint32_t next_u32();

  /// CPython's `random.shuffle`, with its rejection-sampled below-n draws; lengths below 2
  /// consume no output. Consecutive calls continue one stream.
  void shuffle(std::span<std::uint32_t> values);

 private:
  void regenerate();
};

}  // namespace tarnix::orchestrator
