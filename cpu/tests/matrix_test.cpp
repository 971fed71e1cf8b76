/*
 * Checks CpuMatrix construction: row-major input is stored column by column, and per-column means
 * are taken over finite values only, using a double sum. Shape and buffer-length errors come back
 * in a fixed order as InvalidPlan messages, and set_target swaps the target only when its length
 * matches.
 */
#include "cpu/src/matrix.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace tarnix::cpu {
namespace {

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr float INF = std::numeric_limits<float>::infinity();

// Asserts the error is an InvalidPlan before taking its message, so each failure test also checks
// the error kind.
std::string_view error_message(const orchestrator::OrchestratorError& error) {
  EXPECT_TRUE(std::holds_alternative<orchestrator::InvalidPlan>(error));
  return orchestrator::message_of(error);
}

TEST(CpuMatrix, StoresColumnMajorWithColumnMeans) {
  // 3 samples × 2 features, row-major.
  auto matrix = CpuMatrix::from_row_major(3, 2, {1, 10, 2, 20, 4, 60}, {7, 8, 9});
  ASSERT_TRUE(matrix);
  EXPECT_EQ(matrix->rows(), 3u);
  EXPECT_EQ(matrix->cols(), 2u);
  // Row-major {1, 10, 2, 20, 4, 60} regroups as column 0 = {1, 2, 4} followed by column 1 = {10,
  // 20, 60}.
  EXPECT_EQ(std::vector<float>(matrix->columns().begin(), matrix->columns().end()),
            (std::vector<float>{1, 2, 4, 10, 20, 60}));
  EXPECT_EQ(std::vector<float>(matrix->column(1).begin(), matrix->column(1).end()), (std::vector<float>{10, 20, 60}));
  // (1 + 2 + 4) / 3 is summed in double and rounded once to float.
  EXPECT_EQ(matrix->column_means()[0], static_cast<float>(7.0 / 3.0));
  EXPECT_EQ(matrix->column_means()[1], 30.0f);
  EXPECT_EQ(std::vector<float>(matrix->target().begin(), matrix->target().end()), (std::vector<float>{7, 8, 9}));

  auto single = CpuMatrix::from_row_major(1, 1, {-2.5f}, {0});
  ASSERT_TRUE(single);
  EXPECT_EQ(single->column_means()[0], -2.5f);
}

TEST(CpuMatrix, MeanSkipsNonFiniteValues) {
  // Column 0 has a NaN and an infinity among 1, 2, 6; column 1 has no finite value.
  auto matrix = CpuMatrix::from_row_major(5, 2, {1, NaN, NaN, INF, 2, -INF, INF, NaN, 6, NaN}, {0, 0, 0, 0, 0});
  ASSERT_TRUE(matrix);
  // Column 0 reads 1, NaN, 2, INF, 6 from the row-major buffer; only 1, 2 and 6 count, giving 3.
  EXPECT_EQ(matrix->column_means()[0], 3.0f);
  // With no finite value the mean is NaN rather than 0.
  EXPECT_TRUE(std::isnan(matrix->column_means()[1]));
  // The non-finite values themselves are kept in place.
  EXPECT_TRUE(std::isnan(matrix->column(0)[1]));
  EXPECT_EQ(matrix->column(0)[3], INF);
}

TEST(CpuMatrix, MeanIsTheDoubleSumInSampleOrderRoundedOnce) {
  // 2^24 + 1 is not a float; summing in 32-bit would lose the ones.
  std::vector<float> values{16777216.0f, 1.0f, 1.0f, 1.0f};
  auto matrix = CpuMatrix::from_row_major(4, 1, values, {0, 0, 0, 0});
  ASSERT_TRUE(matrix);
  // In float 2^24 + 1 rounds back to 2^24, so only a double sum yields (2^24 + 3) / 4 here.
  EXPECT_EQ(matrix->column_means()[0], static_cast<float>((16777216.0 + 3.0) / 4.0));
}

TEST(CpuMatrix, ConstructionChecksRunInOrder) {
  struct Case {
    const char* name;
    std::uint64_t rows;
    std::uint32_t cols;
    std::size_t features;
    std::size_t target;
    std::string_view message;
  };
  // The third case sets rows to 2^63, so rows × 4 cannot be held in 64 bits; the fourth has both
  // buffers wrong and expects the feature error, so features are checked before the target.
  const Case cases[] = {
      {"no rows", 0, 3, 0, 0, "CPU matrix requires non-empty shape"},
      {"no cols", 2, 0, 0, 2, "CPU matrix requires non-empty shape"},
      {"overflow", std::uint64_t{1} << 63, 4, 0, 0, "CPU matrix shape exceeds host address space"},
      {"features short, target wrong too", 2, 3, 5, 1, "CPU matrix feature buffer has invalid length"},
      {"target long", 2, 3, 6, 3, "CPU matrix target buffer has invalid length"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto matrix = CpuMatrix::from_row_major(c.rows, c.cols, std::vector<float>(c.features, 1.0f),
                                            std::vector<float>(c.target, 1.0f));
    ASSERT_FALSE(matrix);
    EXPECT_EQ(error_message(matrix.error()), c.message);
  }
}

TEST(CpuMatrix, SetTargetReplacesOnlyAValidTarget) {
  auto matrix = CpuMatrix::from_row_major(2, 1, {1, 3}, {5, 6});
  ASSERT_TRUE(matrix);
  auto refused = matrix->set_target({1, 2, 3});
  ASSERT_FALSE(refused);
  EXPECT_EQ(error_message(refused.error()), "CPU matrix target update has invalid length");
  // The refused update leaves the old target in place.
  EXPECT_EQ(matrix->target()[0], 5.0f);
  ASSERT_TRUE(matrix->set_target({-1, -2}));
  EXPECT_EQ(matrix->target()[1], -2.0f);
  // Replacing the target leaves the column means untouched: (1 + 3) / 2 = 2.
  EXPECT_EQ(matrix->column_means()[0], 2.0f);
}

}  // namespace
}  // namespace tarnix::cpu
