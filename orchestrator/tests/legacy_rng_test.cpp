#include "orchestrator/src/plan/legacy_rng.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <numeric>
#include <vector>

namespace tarnix::orchestrator {
namespace {

std::vector<std::uint32_t> iota_list(std::uint32_t n) {
  std::vector<std::uint32_t> v(n);
  std::iota(v.begin(), v.end(), 0u);
  return v;
}

// Expected values come from CPython 3.11's own generator:
//   r = random.Random(seed); [r.getrandbits(32) for _ in range(5)]
//   r = random.Random(seed); l = list(range(10)); r.shuffle(l)
// CPython seeds an int by its absolute value's 32-bit little-endian words.
TEST(PythonRandomTest, MatchesCpythonDrawsAndShuffles) {
  struct Case {
    const char* seed;
    std::vector<std::uint32_t> words;
    std::array<std::uint32_t, 5> draws;
    std::vector<std::uint32_t> shuffled;
  };
  const Case cases[] = {
      {"0", {0}, {3626764237u, 1654615998u, 3255389356u, 3823568514u, 1806341205u}, {7, 8, 1, 5, 3, 4, 2, 0, 9, 6}},
      {"42", {42}, {2746317213u, 478163327u, 107420369u, 3184935163u, 1181241943u}, {7, 3, 2, 8, 5, 6, 9, 4, 0, 1}},
      {"-5", {5}, {2675342405u, 1097127993u, 3185950873u, 1539898300u, 3415330359u}, {2, 3, 1, 0, 8, 7, 6, 5, 4, 9}},
      {"2**32 + 7", {7, 1}, {968553300u, 3287823873u, 1540179448u, 1473205320u, 3432680139u},
       {2, 1, 4, 7, 9, 0, 6, 8, 5, 3}},
      {"2**64 + 3", {3, 0, 1}, {3921169615u, 2134766284u, 3962962676u, 423737322u, 3563206199u},
       {3, 4, 5, 6, 2, 8, 0, 9, 1, 7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seed);
    PythonRandom rng = PythonRandom::from_seed_words(c.words);
    for (std::uint32_t expected : c.draws) EXPECT_EQ(rng.next_u32(), expected);

    PythonRandom shuffler = PythonRandom::from_seed_words(c.words);
    std::vector<std::uint32_t> values = iota_list(10);
    shuffler.shuffle(values);
    EXPECT_EQ(values, c.shuffled);
  }
}

// Draws 624..626 straddle the first regeneration of the state:
//   r = random.Random(seed); [r.getrandbits(32) for _ in range(626)][623:626]
TEST(PythonRandomTest, DrawsContinueAcrossStateRegeneration) {
  struct Case {
    std::uint32_t seed;
    std::array<std::uint32_t, 3> draws;
  };
  const Case cases[] = {{0, {2390040247u, 2229104038u, 1244770883u}}, {42, {2929454134u, 1071722055u, 2864457210u}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seed);
    const std::uint32_t key[] = {c.seed};
    PythonRandom rng = PythonRandom::from_seed_words(key);
    for (int i = 0; i < 623; ++i) (void)rng.next_u32();
    for (std::uint32_t expected : c.draws) EXPECT_EQ(rng.next_u32(), expected);
  }
}

TEST(PythonRandomTest, EmptyKeySeedsLikeZero) {
  const std::uint32_t zero[] = {0};
  const PythonRandom empty = PythonRandom::from_seed_words({});
  const PythonRandom zero_word = PythonRandom::from_seed_words(zero);
  EXPECT_EQ(empty.state, zero_word.state);
  EXPECT_EQ(empty.index, PythonRandom::STATE_WORDS);
}

// r = random.Random(42); a = list(range(10)); r.shuffle(a); b = list(range(7)); r.shuffle(b); r.getrandbits(32)
// r = random.Random(7); l = list(range(300)); r.shuffle(l); l[:8], l[-4:], r.getrandbits(32)
TEST(PythonRandomTest, ConsecutiveShufflesContinueOneStream) {
  const std::uint32_t seed42[] = {42};
  PythonRandom rng = PythonRandom::from_seed_words(seed42);
  std::vector<std::uint32_t> first = iota_list(10);
  std::vector<std::uint32_t> second = iota_list(7);
  rng.shuffle(first);
  rng.shuffle(second);
  EXPECT_EQ(first, (std::vector<std::uint32_t>{7, 3, 2, 8, 5, 6, 9, 4, 0, 1}));
  EXPECT_EQ(second, (std::vector<std::uint32_t>{1, 2, 5, 6, 0, 3, 4}));
  EXPECT_EQ(rng.next_u32(), 999270936u);

  const std::uint32_t seed7[] = {7};
  PythonRandom wide = PythonRandom::from_seed_words(seed7);
  std::vector<std::uint32_t> values = iota_list(300);
  wide.shuffle(values);
  EXPECT_EQ(std::vector<std::uint32_t>(values.begin(), values.begin() + 8),
            (std::vector<std::uint32_t>{41, 258, 27, 4, 196, 289, 36, 40}));
  EXPECT_EQ(std::vector<std::uint32_t>(values.end() - 4, values.end()), (std::vector<std::uint32_t>{24, 202, 77, 165}));
  EXPECT_EQ(wide.next_u32(), 2537519494u);
}

TEST(PythonRandomTest, ShortListsDrawOnlyWhatTheyNeed) {
  const std::uint32_t seed[] = {0};
  PythonRandom rng = PythonRandom::from_seed_words(seed);
  std::vector<std::uint32_t> empty;
  std::vector<std::uint32_t> single{9};
  rng.shuffle(empty);
  rng.shuffle(single);
  EXPECT_EQ(single, std::vector<std::uint32_t>{9});
  EXPECT_EQ(rng.index, PythonRandom::STATE_WORDS) << "lists below length 2 consume no output";

  // Seed 0's first outputs shift to 3 (rejected) then 1, so the pair stays in place and
  // the third output is next: r = random.Random(0); l = [10, 20]; r.shuffle(l); r.getrandbits(32)
  std::vector<std::uint32_t> pair{10, 20};
  rng.shuffle(pair);
  EXPECT_EQ(pair, (std::vector<std::uint32_t>{10, 20}));
  EXPECT_EQ(rng.next_u32(), 3255389356u);

  // Seed 42 shifts to 2 (rejected) then 0, which exchanges the pair:
  //   r = random.Random(42); l = [10, 20]; r.shuffle(l)  ->  [20, 10]
  const std::uint32_t seed42[] = {42};
  PythonRandom swapping = PythonRandom::from_seed_words(seed42);
  swapping.shuffle(pair);
  EXPECT_EQ(pair, (std::vector<std::uint32_t>{20, 10}));
  EXPECT_EQ(swapping.index, 2u);
}

}  // namespace
}  // namespace tarnix::orchestrator
